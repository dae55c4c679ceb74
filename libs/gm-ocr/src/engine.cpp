#include "gm-ocr/engine.hpp"

#include <fmt/format.h>
#include <gm-log/log.hpp>

#include <array>
#include <utility>

#include "files.hpp"
#include "ort_api.hpp"

namespace gm_ocr::engine {
namespace {

constexpr std::string_view kTarget = "gm_ocr::engine";

using ort::failure;

struct Released {
  void operator()(ort::OrtSessionOptions* p) const { ort::api().ReleaseSessionOptions(p); }
  void operator()(ort::OrtMemoryInfo* p) const { ort::api().ReleaseMemoryInfo(p); }
  void operator()(ort::OrtTensorTypeAndShapeInfo* p) const {
    ort::api().ReleaseTensorTypeAndShapeInfo(p);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Released>;

std::expected<std::vector<std::string>, std::string> io_names(const ort::OrtSession* session,
                                                              bool outputs) {
  const ort::Api& api = ort::api();
  ort::OrtAllocator* allocator = nullptr;
  if (auto m = failure(api.GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*m);
  std::size_t count = 0;
  if (auto m = failure(outputs ? api.SessionGetOutputCount(session, &count)
                               : api.SessionGetInputCount(session, &count))) {
    return std::unexpected(*m);
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto m = failure(outputs ? api.SessionGetOutputName(session, i, allocator, &name)
                                 : api.SessionGetInputName(session, i, allocator, &name))) {
      return std::unexpected(*m);
    }
    names.emplace_back(name ? name : "");
    if (auto m = failure(api.AllocatorFree(allocator, name))) return std::unexpected(*m);
  }
  return names;
}

}  // namespace

// --- Tensor

Tensor::Tensor(Tensor&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)), name_(std::move(other.name_)) {}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    if (value_) ort::api().ReleaseValue(value_);
    value_ = std::exchange(other.value_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

Tensor::~Tensor() {
  if (value_) ort::api().ReleaseValue(value_);
}

std::expected<std::vector<std::int64_t>, std::string> Tensor::shape() const {
  const ort::Api& api = ort::api();
  ort::OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto m = failure(api.GetTensorTypeAndShape(value_, &raw))) return std::unexpected(*m);
  Owned<ort::OrtTensorTypeAndShapeInfo> info(raw);
  std::size_t count = 0;
  if (auto m = failure(api.GetDimensionsCount(info.get(), &count))) return std::unexpected(*m);
  std::vector<std::int64_t> dims(count);
  if (auto m = failure(api.GetDimensions(info.get(), dims.data(), dims.size()))) {
    return std::unexpected(*m);
  }
  return dims;
}

template <typename T>
std::expected<std::span<const T>, std::string> Tensor::elements(int element_type,
                                                                std::string_view type_name) const {
  const ort::Api& api = ort::api();
  int is_tensor = 0;
  if (auto m = failure(api.IsTensor(value_, &is_tensor))) return std::unexpected(*m);
  if (!is_tensor) return std::unexpected(fmt::format("output {} is not a tensor", name_));
  ort::OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto m = failure(api.GetTensorTypeAndShape(value_, &raw))) return std::unexpected(*m);
  Owned<ort::OrtTensorTypeAndShapeInfo> info(raw);
  ort::ONNXTensorElementDataType type{};
  if (auto m = failure(api.GetTensorElementType(info.get(), &type))) return std::unexpected(*m);
  if (static_cast<int>(type) != element_type) {
    return std::unexpected(fmt::format("output {} holds element type {}, not {}", name_,
                                       static_cast<int>(type), type_name));
  }
  std::size_t count = 0;
  if (auto m = failure(api.GetTensorShapeElementCount(info.get(), &count))) {
    return std::unexpected(*m);
  }
  void* data = nullptr;
  if (auto m = failure(api.GetTensorMutableData(value_, &data))) return std::unexpected(*m);
  if (count == 0) return std::span<const T>();
  return std::span<const T>(static_cast<const T*>(data), count);
}

std::expected<std::span<const float>, std::string> Tensor::floats() const {
  return elements<float>(ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "float32");
}

std::expected<std::span<const std::int64_t>, std::string> Tensor::int64s() const {
  return elements<std::int64_t>(ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, "int64");
}

// --- InputTensor

InputTensor::InputTensor(InputTensor&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)) {}

InputTensor& InputTensor::operator=(InputTensor&& other) noexcept {
  if (this != &other) {
    if (value_) ort::api().ReleaseValue(value_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

InputTensor::~InputTensor() {
  if (value_) ort::api().ReleaseValue(value_);
}

// --- Session

Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      name_(std::move(other.name_)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (session_) ort::api().ReleaseSession(session_);
    session_ = std::exchange(other.session_, nullptr);
    name_ = std::move(other.name_);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

Session::~Session() {
  if (session_) ort::api().ReleaseSession(session_);
}

std::expected<InputTensor, std::string> Session::make_input(
    std::span<float> data, std::span<const std::int64_t> shape) const {
  const ort::Api& api = ort::api();
  ort::OrtMemoryInfo* raw = nullptr;
  if (auto m =
          failure(api.CreateCpuMemoryInfo(ort::OrtArenaAllocator, ort::OrtMemTypeDefault, &raw))) {
    return std::unexpected(*m);
  }
  Owned<ort::OrtMemoryInfo> info(raw);
  ort::OrtValue* value = nullptr;
  if (auto m = failure(api.CreateTensorWithDataAsOrtValue(
          info.get(), data.data(), data.size_bytes(), shape.data(), shape.size(),
          ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value))) {
    return std::unexpected(*m);
  }
  return InputTensor(value);
}

// --- RunControl

std::expected<std::unique_ptr<RunControl>, std::string> RunControl::create() {
  ort::OrtRunOptions* options = nullptr;
  if (auto m = failure(ort::api().CreateRunOptions(&options))) return std::unexpected(*m);
  return std::unique_ptr<RunControl>(new RunControl(options));
}

RunControl::~RunControl() {
  ort::api().ReleaseRunOptions(options_);
}

void RunControl::terminate() {
  terminated_.store(true, std::memory_order_release);
  // Setting the flag cannot fail; a status would only repeat that.
  (void)failure(ort::api().RunOptionsSetTerminate(options_));
}

std::expected<std::vector<Tensor>, std::string> Session::run(const InputTensor& input,
                                                             const RunControl* control) {
  if (inputs_.empty()) return std::unexpected(fmt::format("{} model declares no input", name_));
  const char* input_name = inputs_.front().c_str();
  std::vector<const char*> output_names;
  output_names.reserve(outputs_.size());
  for (const auto& name : outputs_) output_names.push_back(name.c_str());
  std::vector<ort::OrtValue*> values(outputs_.size(), nullptr);
  const ort::OrtValue* inputs[] = {input.value_};
  const ort::OrtRunOptions* options = control ? control->options_ : nullptr;
  if (auto m = failure(ort::api().Run(session_, options, &input_name, inputs, 1,
                                      output_names.data(), output_names.size(), values.data()))) {
    for (ort::OrtValue* v : values) {
      if (v) ort::api().ReleaseValue(v);
    }
    return std::unexpected(*m);
  }
  std::vector<Tensor> outputs;
  outputs.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) outputs.push_back(Tensor(values[i], outputs_[i]));
  return outputs;
}

std::expected<Session, OcrError> create_cpu_session(const std::filesystem::path& model,
                                                    std::string_view name,
                                                    const SessionTuning& tuning) {
  gm_log::debug(kTarget, "loading CPU ONNX session",
                {{"name", name}, {"threads", kIntraOpThreads}});
  const auto fail = [&](std::string_view step, const std::string& message) {
    return std::unexpected(OcrError::model_load(fmt::format("{}: {}: {}", name, step, message)));
  };
  ort::OrtEnv* env = ort::environment();
  if (!env) return fail("session builder", "ONNX Runtime environment is not initialized");
  const ort::Api& api = ort::api();

  ort::OrtSessionOptions* raw = nullptr;
  if (auto m = failure(api.CreateSessionOptions(&raw))) return fail("session builder", *m);
  Owned<ort::OrtSessionOptions> options(raw);
  if (auto m = failure(api.AppendCpuProvider(options.get(), 0))) {
    return fail("execution providers", *m);
  }
  if (auto m = failure(api.DisableCpuMemArena(options.get()))) {
    return fail("execution providers", *m);
  }
  if (auto m =
          failure(api.SetSessionGraphOptimizationLevel(options.get(), ort::ORT_ENABLE_EXTENDED))) {
    return fail("optimization level", *m);
  }
  if (auto m = failure(api.SetIntraOpNumThreads(options.get(), kIntraOpThreads))) {
    return fail("intra threads", *m);
  }
  if (auto m = failure(api.SetInterOpNumThreads(options.get(), kInterOpThreads))) {
    return fail("inter threads", *m);
  }
  if (auto m = failure(api.SetSessionExecutionMode(options.get(), ort::ORT_SEQUENTIAL))) {
    return fail("execution mode", *m);
  }
  // Pool threads spin between the steps of a run, so the next step finds them awake (none at all
  // made a lookup a third slower on a quiet machine, every step paying for waking the pool, and
  // a short bound made it up to a fifth slower on a busy one); how long is SessionTuning's
  // choice.
  const bool spin = tuning.spin_microseconds != 0;
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
    if (auto m = failure(api.AddSessionConfigEntry(options.get(), key, spin ? "1" : "0"))) {
      return fail("thread spinning", *m);
    }
  }
  if (tuning.spin_microseconds > 0) {
    const std::string micros = fmt::format("{}", tuning.spin_microseconds);
    for (const char* key :
         {"session.intra_op.spin_duration_us", "session.inter_op.spin_duration_us"}) {
      if (auto m = failure(api.AddSessionConfigEntry(options.get(), key, micros.c_str()))) {
        return fail("thread spinning", *m);
      }
    }
  }
  if (spin && tuning.stop_spinning_after_run) {
    if (auto m =
            failure(api.AddSessionConfigEntry(options.get(), "session.force_spinning_stop", "1"))) {
      return fail("thread spinning", *m);
    }
  }
  if (tuning.denormals_as_zero) {
    if (auto m = failure(
            api.AddSessionConfigEntry(options.get(), "session.set_denormal_as_zero", "1"))) {
      return fail("denormals", *m);
    }
  }
  if (tuning.dynamic_block_base > 0) {
    const std::string base = fmt::format("{}", tuning.dynamic_block_base);
    if (auto m = failure(
            api.AddSessionConfigEntry(options.get(), "session.dynamic_block_base", base.c_str()))) {
      return fail("work split", *m);
    }
  }
  if (!tuning.memory_plans) {
    if (auto m = failure(api.DisableMemPattern(options.get()))) return fail("memory plans", *m);
  }

  Session session;
  session.name_ = std::string(name);
  if (auto m = failure(api.CreateSession(env, model.c_str(), options.get(), &session.session_))) {
    return fail(model.string(), *m);
  }
  auto inputs = io_names(session.session_, false);
  if (!inputs) return fail(model.string(), inputs.error());
  auto outputs = io_names(session.session_, true);
  if (!outputs) return fail(model.string(), outputs.error());
  session.inputs_ = std::move(*inputs);
  session.outputs_ = std::move(*outputs);
  return session;
}

// --- OcrEngine

std::expected<std::unique_ptr<OcrEngine>, OcrError> OcrEngine::create(pack::EngineConfig config,
                                                                      const SessionTuning& tuning) {
  auto detection = create_cpu_session(config.detector_model, "detection", tuning);
  if (!detection) return std::unexpected(detection.error());
  auto recognition = create_cpu_session(config.recognizer_model, "recognition", tuning);
  if (!recognition) return std::unexpected(recognition.error());

  auto bytes = detail::read_whole_file(config.alphabet);
  if (!bytes) {
    return std::unexpected(OcrError::charset_invalid(
        fmt::format("failed to read {}: {}", config.alphabet.string(), bytes.error().message())));
  }

  const auto& outputs = recognition->output_names();
  RecognitionDecoder decoder;
  if (outputs.size() == 1) {
    auto alphabet = pack::Alphabet::load(*bytes);
    if (!alphabet) return std::unexpected(alphabet.error());
    decoder = FullDecoder{std::move(*alphabet)};
  } else if (outputs.size() == 2 && ((outputs[0] == "ctc_indices" && outputs[1] == "ctc_probs") ||
                                     (outputs[0] == "ctc_probs" && outputs[1] == "ctc_indices"))) {
    auto tokens = pack::Alphabet::parse(*bytes);
    if (!tokens) return std::unexpected(tokens.error());
    decoder = ReducedDecoder{std::move(*tokens)};
  } else {
    return std::unexpected(OcrError::model_load("unsupported recognition output contract"));
  }

  gm_log::info(kTarget, "engine initialized", {{"provider", "CPU"}});
  return std::unique_ptr<OcrEngine>(
      new OcrEngine(std::move(decoder), std::move(*detection), std::move(*recognition)));
}

Contract OcrEngine::contract() const {
  return std::holds_alternative<FullDecoder>(decoder_) ? Contract::Full : Contract::Reduced;
}

std::expected<void, OcrError> OcrEngine::warm_up() {
  {
    const Image blank = Image::blank(64, 64, PixelFormat::Rgb8);
    auto detection = lock_detection();
    if (auto found = detect(*detection, blank); !found) return std::unexpected(found.error());
  }
  {
    const Image blank = Image::blank(128, 48, PixelFormat::Rgb8);
    auto recognition = lock_recognition();
    auto decoded = recognize_crop(*recognition, blank, {0, 0, 128, 48}, false);
    if (!decoded) return std::unexpected(decoded.error());
  }
  gm_log::debug(kTarget, "warmup complete");
  return {};
}

}  // namespace gm_ocr::engine
