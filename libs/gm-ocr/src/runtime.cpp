#include "gm-ocr/runtime.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "ort_api.hpp"
#include "verify.hpp"

namespace gm_ocr {
namespace {

struct State {
  std::mutex mutex;
  std::atomic<bool> loaded{false};
  std::atomic<ort::OrtEnv*> env{nullptr};
  ort::Api api{};
  std::filesystem::path path;
  std::string version;
};

// Never destroyed: sessions may still be released while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

template <typename Fn>
void take(const void* table, std::size_t index, Fn& out) {
  using Entry = void (*)();
  out = reinterpret_cast<Fn>(static_cast<const Entry*>(table)[index]);
}

void bind(const void* table, ort::Api& api) {
  namespace e = ort::entry;
  take(table, e::GetErrorMessage, api.GetErrorMessage);
  take(table, e::CreateEnv, api.CreateEnv);
  take(table, e::CreateSession, api.CreateSession);
  take(table, e::Run, api.Run);
  take(table, e::CreateSessionOptions, api.CreateSessionOptions);
  take(table, e::SetSessionExecutionMode, api.SetSessionExecutionMode);
  take(table, e::DisableMemPattern, api.DisableMemPattern);
  take(table, e::DisableCpuMemArena, api.DisableCpuMemArena);
  take(table, e::SetSessionGraphOptimizationLevel, api.SetSessionGraphOptimizationLevel);
  take(table, e::SetIntraOpNumThreads, api.SetIntraOpNumThreads);
  take(table, e::SetInterOpNumThreads, api.SetInterOpNumThreads);
  take(table, e::SessionGetInputCount, api.SessionGetInputCount);
  take(table, e::SessionGetOutputCount, api.SessionGetOutputCount);
  take(table, e::SessionGetInputName, api.SessionGetInputName);
  take(table, e::SessionGetOutputName, api.SessionGetOutputName);
  take(table, e::CreateRunOptions, api.CreateRunOptions);
  take(table, e::RunOptionsSetTerminate, api.RunOptionsSetTerminate);
  take(table, e::CreateTensorWithDataAsOrtValue, api.CreateTensorWithDataAsOrtValue);
  take(table, e::IsTensor, api.IsTensor);
  take(table, e::GetTensorMutableData, api.GetTensorMutableData);
  take(table, e::GetTensorElementType, api.GetTensorElementType);
  take(table, e::GetDimensionsCount, api.GetDimensionsCount);
  take(table, e::GetDimensions, api.GetDimensions);
  take(table, e::GetTensorShapeElementCount, api.GetTensorShapeElementCount);
  take(table, e::GetTensorTypeAndShape, api.GetTensorTypeAndShape);
  take(table, e::CreateCpuMemoryInfo, api.CreateCpuMemoryInfo);
  take(table, e::AllocatorFree, api.AllocatorFree);
  take(table, e::GetAllocatorWithDefaultOptions, api.GetAllocatorWithDefaultOptions);
  take(table, e::ReleaseStatus, api.ReleaseStatus);
  take(table, e::ReleaseMemoryInfo, api.ReleaseMemoryInfo);
  take(table, e::ReleaseSession, api.ReleaseSession);
  take(table, e::ReleaseValue, api.ReleaseValue);
  take(table, e::ReleaseRunOptions, api.ReleaseRunOptions);
  take(table, e::ReleaseTensorTypeAndShapeInfo, api.ReleaseTensorTypeAndShapeInfo);
  take(table, e::ReleaseSessionOptions, api.ReleaseSessionOptions);
  take(table, e::AddSessionConfigEntry, api.AddSessionConfigEntry);
}

std::string loader_message() {
  const char* text = ::dlerror();
  return text ? text : "unknown loader error";
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace ort {

const Api& api() {
  return state().api;
}

OrtEnv* environment() {
  return state().env.load(std::memory_order_acquire);
}

std::optional<std::string> failure(OrtStatus* status) {
  if (!status) return std::nullopt;
  const char* text = api().GetErrorMessage(status);
  std::string message = text ? text : "";
  api().ReleaseStatus(status);
  return message;
}

}  // namespace ort

namespace runtime {

std::expected<void, RuntimeError> load_library(const std::filesystem::path& library,
                                               const pack::Asset& asset) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.loaded.load()) return {};

  Descriptor file{::open(library.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    const auto error = pack::detail::asset_error(
        library, std::error_code(errno, std::generic_category()).message());
    return std::unexpected(RuntimeError{RuntimeError::Kind::Rejected, error.message()});
  }
  if (auto verified = pack::detail::verify_descriptor(file.fd, library, asset); !verified) {
    return std::unexpected(RuntimeError{RuntimeError::Kind::Rejected, verified.error().message()});
  }

  // The loader maps the checked descriptor itself, never the path again.
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", file.fd);
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return std::unexpected(RuntimeError{RuntimeError::Kind::Unloadable, loader_message()});
  const auto refuse = [&](std::string message) {
    ::dlclose(handle);
    return std::unexpected(RuntimeError{RuntimeError::Kind::Refused, std::move(message)});
  };

  auto get_base = reinterpret_cast<ort::GetApiBaseFn>(::dlsym(handle, ort::kGetApiBaseSymbol));
  if (!get_base) return refuse(loader_message());
  auto append_cpu =
      reinterpret_cast<ort::AppendCpuProviderFn>(::dlsym(handle, ort::kAppendCpuProviderSymbol));
  if (!append_cpu) return refuse(loader_message());
  const ort::OrtApiBase* base = get_base();
  if (!base || !base->GetApi) return refuse("ONNX Runtime API base is missing");
  const char* version_text = base->GetVersionString ? base->GetVersionString() : nullptr;
  const std::string version = version_text ? version_text : "unknown";
  const void* table = base->GetApi(ort::kApiVersion);
  if (!table) {
    return refuse(fmt::format("ONNX Runtime {} does not provide C API version {}", version,
                              ort::kApiVersion));
  }

  bind(table, s.api);
  s.api.AppendCpuProvider = append_cpu;
  s.path = library;
  s.version = version;
  s.loaded.store(true, std::memory_order_release);
  return {};
}

std::optional<std::filesystem::path> loaded_library() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded.load()) return std::nullopt;
  return s.path;
}

std::optional<std::string> version() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded.load()) return std::nullopt;
  return s.version;
}

std::expected<void, RuntimeError> init_environment(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded.load()) {
    return std::unexpected(
        RuntimeError{RuntimeError::Kind::NotLoaded, "ONNX Runtime library is not loaded"});
  }
  if (s.env.load()) {
    return std::unexpected(RuntimeError{RuntimeError::Kind::AlreadyConfigured,
                                        "ONNX Runtime environment is already configured"});
  }
  ort::OrtEnv* env = nullptr;
  const std::string id(name);
  if (auto message =
          ort::failure(s.api.CreateEnv(ort::ORT_LOGGING_LEVEL_WARNING, id.c_str(), &env))) {
    return std::unexpected(RuntimeError{RuntimeError::Kind::Refused, *message});
  }
  s.env.store(env, std::memory_order_release);
  return {};
}

bool environment_ready() {
  return ort::environment() != nullptr;
}

}  // namespace runtime
}  // namespace gm_ocr
