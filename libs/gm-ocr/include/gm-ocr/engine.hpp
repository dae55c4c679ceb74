#pragma once

// The OCR engine: a text detector session and a text recogniser session on the CPU, with the
// recogniser's alphabet in the form its output contract needs. Sessions are created in the
// process-wide ONNX Runtime environment (runtime::init_environment), which must exist first.
//
//   auto engine = gm_ocr::engine::OcrEngine::create(gm_ocr::pack::EngineConfig::from_pack(r));
//   if (engine) auto warmed = (*engine)->warm_up();
//   {
//     auto detection = (*engine)->lock_detection();       // held for one whole detection
//     auto input = detection->make_input(buffer, {1, 3, 64, 64});
//     auto outputs = detection->run(*input);
//   }
//   // A whole recognition: detect under the detection lock, then each line in reading order.
//   auto found = [&] { auto d = engine->lock_detection(); return OcrEngine::detect(*d, image); }();
//   for (const auto& box : found->boxes) auto line = engine->recognize_line(image, box);

#include <gm-ocr/alphabet.hpp>
#include <gm-ocr/detect.hpp>
#include <gm-ocr/error.hpp>
#include <gm-ocr/image.hpp>
#include <gm-ocr/pack.hpp>
#include <gm-ocr/recognize.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gm_ocr::ort {
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
}  // namespace gm_ocr::ort

namespace gm_ocr::engine {

inline constexpr int kIntraOpThreads = 4;
inline constexpr int kInterOpThreads = 1;

// What the fixed options leave open: how the sessions' pool threads wait between the steps of a
// run, and whether the runtime keeps a memory plan per input shape. The defaults are the engine's
// own; benchmarks create engines with others beside it to compare them.
struct SessionTuning {
  // How long an idle pool thread spins before it sleeps, in microseconds: 0 never spins, a
  // negative value leaves the runtime's own spinning. The runtime's own is as quick as a tenth
  // of a millisecond on a quiet machine and as quick or quicker on a busy one (up to a fifth): a
  // thread that sleeps between the steps of a run waits for the scheduler to give it a core
  // back, and under load that wait can be longer than the step. Its pool threads still go to
  // sleep once the run is over, so an idle program uses no CPU.
  int spin_microseconds = -1;
  // Pool threads stop spinning as soon as a run ends, so only the steps inside a run find them
  // awake.
  bool stop_spinning_after_run = false;
  bool memory_plans = true;
  // Denormal floats flushed to zero on the pool's threads: the recogniser's attention and
  // normalisation layers produce tiny values whose arithmetic the CPU does in slow microcode.
  bool denormals_as_zero = false;
  // How finely the pool splits a loop among its threads: 0 leaves the runtime's static split,
  // N > 0 hands out shrinking blocks (the first of about a 1/N share), which evens out threads
  // that a busy machine delays.
  int dynamic_block_base = 0;
};

// One output of a run; owns the runtime's value. Failures carry the runtime's message (or ours
// for a wrong element type), for the caller to label.
class Tensor {
 public:
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor();

  const std::string& name() const { return name_; }
  std::expected<std::vector<std::int64_t>, std::string> shape() const;
  // The elements, valid while the tensor lives; fails unless the tensor holds that type.
  std::expected<std::span<const float>, std::string> floats() const;
  std::expected<std::span<const std::int64_t>, std::string> int64s() const;

 private:
  friend class Session;
  Tensor(ort::OrtValue* value, std::string name) : value_(value), name_(std::move(name)) {}
  template <typename T>
  std::expected<std::span<const T>, std::string> elements(int element_type,
                                                          std::string_view type_name) const;

  ort::OrtValue* value_ = nullptr;
  std::string name_;
};

// A float32 input tensor over the caller's buffer, which must outlive it.
class InputTensor {
 public:
  InputTensor(InputTensor&& other) noexcept;
  InputTensor& operator=(InputTensor&& other) noexcept;
  InputTensor(const InputTensor&) = delete;
  InputTensor& operator=(const InputTensor&) = delete;
  ~InputTensor();

 private:
  friend class Session;
  explicit InputTensor(ort::OrtValue* value) : value_(value) {}
  ort::OrtValue* value_ = nullptr;
};

// Lets another thread stop the runs of one piece of work (a lookup): after terminate() a run in
// progress under this control ends early with the runtime's error, and every later run under it
// fails at once. Each piece of work has its own, so stopping one never reaches another's runs.
class RunControl {
 public:
  // The runtime's message on failure.
  static std::expected<std::unique_ptr<RunControl>, std::string> create();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;
  ~RunControl();

  // Any thread, any number of times.
  void terminate();
  bool terminated() const { return terminated_.load(std::memory_order_acquire); }

 private:
  friend class Session;
  explicit RunControl(ort::OrtRunOptions* options) : options_(options) {}
  ort::OrtRunOptions* options_;
  std::atomic<bool> terminated_ = false;
};

// One ONNX Runtime session with the names of its inputs and outputs as the model declares them.
// Not safe for two runs at once: the engine guards each session with its own lock.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::string& name() const { return name_; }
  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // A float32 tensor of this shape over `data` (whose size must match); the runtime's message
  // on failure.
  std::expected<InputTensor, std::string> make_input(std::span<float> data,
                                                     std::span<const std::int64_t> shape) const;
  // Binds the input to the model's first declared input and requests every declared output, in
  // declaration order. The runtime's message on failure; a run under a terminated `control`
  // fails.
  std::expected<std::vector<Tensor>, std::string> run(const InputTensor& input,
                                                      const RunControl* control = nullptr);

 private:
  friend std::expected<Session, OcrError> create_cpu_session(const std::filesystem::path&,
                                                             std::string_view,
                                                             const SessionTuning&);
  Session() = default;

  ort::OrtSession* session_ = nullptr;
  std::string name_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

// One CPU session from a model file with the engine's fixed options (CPU provider without its
// memory arena, extended graph optimisation, 4 intra-op threads, 1 inter-op thread, sequential
// execution) and `tuning`. `name` labels log events and errors: ModelLoad "{name}: {step}:
// {message}", or "{name}: {model path}: {message}" when the model does not load.
std::expected<Session, OcrError> create_cpu_session(const std::filesystem::path& model,
                                                    std::string_view name,
                                                    const SessionTuning& tuning = {});

// The recogniser's output contract with its alphabet.
enum class Contract { Full, Reduced };
struct FullDecoder {  // one output of per-step class probabilities; one scalar per class
  pack::Alphabet alphabet;
};
struct ReducedDecoder {  // outputs "ctc_indices" and "ctc_probs"; one text token per class
  std::vector<std::string> tokens;
};
using RecognitionDecoder = std::variant<FullDecoder, ReducedDecoder>;

// A session held under its lock for as long as this lives.
class LockedSession {
 public:
  Session& operator*() { return *session_; }
  Session* operator->() { return session_; }

 private:
  friend class OcrEngine;
  LockedSession(std::mutex& mutex, Session& session) : lock_(mutex), session_(&session) {}
  std::unique_lock<std::mutex> lock_;
  Session* session_;
};

class OcrEngine {
 public:
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // Creates the "detection" and the "recognition" session, reads the alphabet file (failure:
  // CharsetInvalid "failed to read {path}: {system text}") and chooses the decoder from the
  // recogniser's outputs: one output is Full, exactly "ctc_indices" and "ctc_probs" (either
  // order) Reduced, anything else ModelLoad "unsupported recognition output contract".
  static std::expected<std::unique_ptr<OcrEngine>, OcrError> create(
      pack::EngineConfig config, const SessionTuning& tuning = {});

  // Runs detection on a blank 64 x 64 image and recognition on a blank 128 x 48 line,
  // discarding the results, so the first lookup does not pay for the first inference.
  std::expected<void, OcrError> warm_up();

  // The text lines of an image (at most 960 x 960) in reading order; the caller holds the
  // detection session locked for the call. `control` may stop the inference from another thread.
  static std::expected<detect::Detection, OcrError> detect(Session& session, const Image& image,
                                                           const RunControl* control = nullptr);

  // One detected line of `image`: cropped (clamped to the image), turned upright when it is at
  // least 1.5 times as tall as wide under the Full contract, and recognised under the
  // recognition lock, which this takes and releases itself. `control` may stop the inference
  // from another thread.
  std::expected<recognize::RecognizedLine, OcrError> recognize_line(
      const Image& image, const detect::DetectedBox& box, const RunControl* control = nullptr);

  // One line crop with its bounds in image pixels (before any rotation); the caller holds the
  // recognition session locked.
  std::expected<recognize::DecodedText, OcrError> recognize_crop(
      Session& session, const Image& crop, const recognize::RecognitionBounds& bounds,
      bool vertical, const RunControl* control = nullptr) const;

  Contract contract() const;
  const RecognitionDecoder& decoder() const { return decoder_; }

  LockedSession lock_detection() { return {detection_mutex_, detection_}; }
  LockedSession lock_recognition() { return {recognition_mutex_, recognition_}; }

 private:
  OcrEngine(RecognitionDecoder decoder, Session detection, Session recognition)
      : decoder_(std::move(decoder)),
        detection_(std::move(detection)),
        recognition_(std::move(recognition)) {}

  RecognitionDecoder decoder_;
  std::mutex detection_mutex_;
  Session detection_;
  std::mutex recognition_mutex_;
  Session recognition_;
};

}  // namespace gm_ocr::engine

namespace gm_ocr {
using engine::OcrEngine;
}  // namespace gm_ocr
