#pragma once

// Our own declaration of the few ONNX Runtime C API entries the engine uses. The runtime hands
// out its API as a table of function pointers (OrtApiBase::GetApi); the table only ever grows
// at its end, so an entry's position is fixed from the version that introduced it. Every
// position below is an entry of version 1 of the table, but AddSessionConfigEntry (version 4). The
// library is loaded at run time (runtime.cpp), so nothing here is linked against.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gm_ocr::ort {

// Opaque runtime objects.
struct OrtEnv;
struct OrtStatus;  // null means success
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;

enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
};

enum GraphOptimizationLevel : int { ORT_ENABLE_EXTENDED = 2 };
enum ExecutionMode : int { ORT_SEQUENTIAL = 0 };
enum OrtAllocatorType : int { OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
enum OrtMemType : int { OrtMemTypeDefault = 0 };

struct OrtAllocator {
  std::uint32_t version;
  void* (*Alloc)(OrtAllocator* self, std::size_t size) noexcept;
  void (*Free)(OrtAllocator* self, void* p) noexcept;
  const OrtMemoryInfo* (*Info)(const OrtAllocator* self) noexcept;
};

struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version) noexcept;  // the function table, or null
  const char* (*GetVersionString)() noexcept;
};

// Exported symbols.
using GetApiBaseFn = const OrtApiBase* (*)() noexcept;
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";
using AppendCpuProviderFn = OrtStatus* (*)(OrtSessionOptions* options, int use_arena) noexcept;
inline constexpr const char* kAppendCpuProviderSymbol =
    "OrtSessionOptionsAppendExecutionProvider_CPU";

inline constexpr std::uint32_t kApiVersion = 27;

// Positions in the function table.
namespace entry {
inline constexpr std::size_t GetErrorMessage = 2;
inline constexpr std::size_t CreateEnv = 3;
inline constexpr std::size_t CreateSession = 7;
inline constexpr std::size_t Run = 9;
inline constexpr std::size_t CreateSessionOptions = 10;
inline constexpr std::size_t SetSessionExecutionMode = 13;
inline constexpr std::size_t DisableMemPattern = 17;
inline constexpr std::size_t DisableCpuMemArena = 19;
inline constexpr std::size_t SetSessionGraphOptimizationLevel = 23;
inline constexpr std::size_t SetIntraOpNumThreads = 24;
inline constexpr std::size_t SetInterOpNumThreads = 25;
inline constexpr std::size_t SessionGetInputCount = 30;
inline constexpr std::size_t SessionGetOutputCount = 31;
inline constexpr std::size_t SessionGetInputName = 36;
inline constexpr std::size_t SessionGetOutputName = 37;
inline constexpr std::size_t CreateRunOptions = 39;
inline constexpr std::size_t RunOptionsSetTerminate = 46;
inline constexpr std::size_t CreateTensorWithDataAsOrtValue = 49;
inline constexpr std::size_t IsTensor = 50;
inline constexpr std::size_t GetTensorMutableData = 51;
inline constexpr std::size_t GetTensorElementType = 60;
inline constexpr std::size_t GetDimensionsCount = 61;
inline constexpr std::size_t GetDimensions = 62;
inline constexpr std::size_t GetTensorShapeElementCount = 64;
inline constexpr std::size_t GetTensorTypeAndShape = 65;
inline constexpr std::size_t CreateCpuMemoryInfo = 69;
inline constexpr std::size_t AllocatorFree = 76;
inline constexpr std::size_t GetAllocatorWithDefaultOptions = 78;
inline constexpr std::size_t ReleaseStatus = 93;
inline constexpr std::size_t ReleaseMemoryInfo = 94;
inline constexpr std::size_t ReleaseSession = 95;
inline constexpr std::size_t ReleaseValue = 96;
inline constexpr std::size_t ReleaseRunOptions = 97;
inline constexpr std::size_t ReleaseTensorTypeAndShapeInfo = 99;
inline constexpr std::size_t ReleaseSessionOptions = 100;
inline constexpr std::size_t AddSessionConfigEntry = 130;
}  // namespace entry

// The entries in use, typed, taken from the table once the library is loaded.
struct Api {
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;
  OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* logid, OrtEnv** out) noexcept;
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path,
                              const OrtSessionOptions* options, OrtSession** out) noexcept;
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                    const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_len, const char* const* output_names,
                    std::size_t output_names_len, OrtValue** outputs) noexcept;
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options) noexcept;
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode mode) noexcept;
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options) noexcept;
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options) noexcept;
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options,
                                                 GraphOptimizationLevel level) noexcept;
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out) noexcept;
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out) noexcept;
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index,
                                    OrtAllocator* allocator, char** value) noexcept;
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index,
                                     OrtAllocator* allocator, char** value) noexcept;
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out) noexcept;
  // Safe to call while another thread runs with these options.
  OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions* options) noexcept;
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data,
                                               std::size_t data_bytes, const std::int64_t* shape,
                                               std::size_t shape_len,
                                               ONNXTensorElementDataType type,
                                               OrtValue** out) noexcept;
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out) noexcept;
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                     ONNXTensorElementDataType* out) noexcept;
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info,
                                   std::size_t* out) noexcept;
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dims,
                              std::size_t dims_len) noexcept;
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info,
                                           std::size_t* out) noexcept;
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value,
                                      OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type,
                                    OrtMemoryInfo** out) noexcept;
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p) noexcept;
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;
  void (*ReleaseStatus)(OrtStatus* value) noexcept;
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* value) noexcept;
  void (*ReleaseSession)(OrtSession* value) noexcept;
  void (*ReleaseValue)(OrtValue* value) noexcept;
  void (*ReleaseRunOptions)(OrtRunOptions* value) noexcept;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* value) noexcept;
  void (*ReleaseSessionOptions)(OrtSessionOptions* value) noexcept;
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* key,
                                      const char* value) noexcept;

  AppendCpuProviderFn AppendCpuProvider;  // the exported symbol, not a table entry
};

// The loaded runtime's entries; only valid once runtime::load_library succeeded.
const Api& api();

// The process-wide environment, or null before runtime::init_environment.
OrtEnv* environment();

// Nothing for success (a null status); otherwise the status's message, and the status released.
std::optional<std::string> failure(OrtStatus* status);

}  // namespace gm_ocr::ort
