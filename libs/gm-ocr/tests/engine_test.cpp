// The engine with the real ONNX Runtime and the real PP-OCRv4 models (staged by tools/setup),
// and tiny models written here for the output contracts the real recogniser does not have.

#include "gm-ocr/engine.hpp"

#include <fmt/format.h>
#include <gm-log/log.hpp>
#include <gm-ocr/pack.hpp>
#include <gm-ocr/runtime.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>

#include "../src/ort_api.hpp"
#include "onnx_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using gm_ocr::OcrError;
using gm_ocr::engine::Contract;
using gm_ocr::engine::OcrEngine;
using gm_ocr::pack::EngineConfig;
using gm_ocr::pack::ModelPack;
using gm_ocr::pack::ResolvedRecognition;

// GLIMMARY_OCR_PACK names the folder itself and wins whenever it is set. Otherwise the folder is
// found below GLIMMARY_SOURCE_DIR, or below the working directory: /src gives
// /src/.cache/ocr-pack.
fs::path pack_folder() {
  if (const char* folder = std::getenv("GLIMMARY_OCR_PACK")) return folder;
  const char* source = std::getenv("GLIMMARY_SOURCE_DIR");
  return fs::path(source ? source : ".") / ".cache" / "ocr-pack";
}

// Loads the runtime once for the whole binary, as the program does.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  // Valid only once SetUp has stored the result. GoogleTest runs no tests after a fatal failure in
  // a global SetUp, so tests can dereference it without a check.
  static const ResolvedRecognition& resolved() { return *resolved_; }

  // The steps build on each other: the resolved pack gives the library's path and asset entry, the
  // library must be loaded before an environment can exist, and the sessions in the tests need
  // that environment.
  void SetUp() override {
    auto resolved = ModelPack::resolve_language(pack_folder(), "en");
    ASSERT_TRUE(resolved) << resolved.error().display() << " (tools/setup stages this folder)";
    // A heap copy, because the local result ends with this function while the tests read the pack
    // until the process exits.
    resolved_ = new ResolvedRecognition(*resolved);
    auto loaded =
        gm_ocr::runtime::load_library(resolved->runtime_library, resolved->runtime_library_asset);
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto environment = gm_ocr::runtime::init_environment("default");
    ASSERT_TRUE(environment) << environment.error().message;
  }

 private:
  static inline ResolvedRecognition* resolved_ = nullptr;
};

// The variable exists only so that the registration runs during static initialisation, before main
// starts the tests. GoogleTest takes ownership of the environment object, so nothing here may
// delete it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gm_ocr::runtime::environment_ready());
    // A writable array is needed because mkdtemp replaces the X characters in place; a pointer to
    // a string literal would not do. Each test gets a folder of its own, so fixed file names
    // cannot clash between tests.
    char pattern[] = "/tmp/gm-ocr-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a new config on each call, so a test can change one field and leave the others pointing
  // at the real pack.
  static EngineConfig real_config() {
    return EngineConfig::from_pack(RuntimeEnvironment::resolved());
  }

  // Returns the full path, so the call can stand directly where a model or alphabet path is
  // expected.
  fs::path write(const std::string& name, const std::string& bytes) {
    gm_ocr::testing::write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  fs::path dir_;
};

// Checks the process-wide state that the global environment set up. It must leave that state as it
// was, because the other tests in this binary run on the same library.
TEST_F(EngineTest, RuntimeIsLoadedOnceFromTheVerifiedFile) {
  const auto& resolved = RuntimeEnvironment::resolved();
  EXPECT_EQ(gm_ocr::runtime::version(), "1.31.1");
  EXPECT_EQ(gm_ocr::runtime::loaded_library(), resolved.runtime_library);
  EXPECT_EQ(resolved.runtime_library.filename(), "libonnxruntime.so.1");

  // A loaded runtime stays: a second load is a no-op, a second environment is refused.
  EXPECT_TRUE(gm_ocr::runtime::load_library(dir_ / "other.so", resolved.runtime_library_asset));
  // The second load named a file that was never created, and still succeeded. The loaded path must
  // therefore stay the original one instead of taking over the argument.
  EXPECT_EQ(gm_ocr::runtime::loaded_library(), resolved.runtime_library);
  // Unlike a second load, this is an error even with the same name, and it has its own kind so
  // that callers can tell it from a real failure.
  auto again = gm_ocr::runtime::init_environment("default");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, gm_ocr::runtime::RuntimeError::Kind::AlreadyConfigured);
}

TEST_F(EngineTest, RealModelsLoadWarmUpAndUseTheFullContract) {
  // Has to exist before create, since the checks below count the lines logged while the sessions
  // are loaded.
  gm_log::Capture capture;
  auto engine = OcrEngine::create(real_config());
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ((*engine)->contract(), Contract::Full);
  const auto& full = std::get<gm_ocr::engine::FullDecoder>((*engine)->decoder());
  // The class count must equal the last dimension of the recogniser's output, 6625 in the cases
  // below, since each class index picks one alphabet entry. The space is the last class.
  EXPECT_EQ(full.alphabet.size(), 6625u);
  EXPECT_EQ(full.alphabet.classes.back(), U' ');

  EXPECT_EQ(capture.count("loading CPU ONNX session"), 2u);
  EXPECT_TRUE(capture.find("loading CPU ONNX session", {{"name", "detection"}, {"threads", "4"}}));
  EXPECT_TRUE(capture.find("loading CPU ONNX session", {{"name", "recognition"}}));
  auto initialized = capture.find("engine initialized", {{"provider", "CPU"}});
  // Fatal, because the next lines read fields of the log record that was found.
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->level, gm_log::Level::Info);
  EXPECT_EQ(initialized->target, "gm_ocr::engine");

  auto warmed = (*engine)->warm_up();
  ASSERT_TRUE(warmed) << warmed.error().display();
  EXPECT_EQ(capture.count("warmup complete"), 1u);

  // The sessions' tensors as the next stages read them: the detector's probability map has
  // the input's size, the recogniser gives one step per 8 pixels with one score per class.
  struct Case {
    bool detection;
    std::vector<std::int64_t> input;
    std::vector<std::int64_t> output;
  };
  // The detector input uses multiples of 32, as the padding step produces them. For the
  // recogniser, a width of 128 gives 128 / 8 = 16 steps.
  const std::vector<Case> cases = {
      {true, {1, 3, 64, 96}, {1, 1, 64, 96}},
      {false, {1, 3, 48, 128}, {1, 16, 6625}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detection ? "detection" : "recognition");
    // Declared inside the loop body, so the session is given back at the end of each case.
    auto session = c.detection ? (*engine)->lock_detection() : (*engine)->lock_recognition();
    EXPECT_EQ(session->input_names().size(), 1u);
    EXPECT_EQ(session->output_names().size(), 1u);
    // The product of the shape is the element count: 1 * 3 * 64 * 96 = 18432 zeros. The int64_t
    // start value sets the type of the whole calculation.
    std::vector<float> buffer(static_cast<std::size_t>(
        std::accumulate(c.input.begin(), c.input.end(), std::int64_t{1}, std::multiplies<>())));
    auto input = session->make_input(buffer, c.input);
    ASSERT_TRUE(input) << input.error();
    auto outputs = session->run(*input);
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ((*outputs)[0].name(), session->output_names()[0]);
    EXPECT_EQ((*outputs)[0].shape(), c.output);
    auto values = (*outputs)[0].floats();
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(
        static_cast<std::int64_t>(values->size()),
        std::accumulate(c.output.begin(), c.output.end(), std::int64_t{1}, std::multiplies<>()));
    // Reading a float output as int64 must give an error and not reinterpreted bytes.
    EXPECT_FALSE((*outputs)[0].int64s());
  }
}

// The session options beyond version 1 of the runtime's table sit where the real library has
// them: its own refusal of an empty configuration key comes back from the entry we call.
TEST_F(EngineTest, SessionOptionEntriesAreTheRuntimesOwn) {
  // Goes below the engine to the runtime's C table. There the caller owns the options object and
  // has to release it, as the last line does.
  const auto& api = gm_ocr::ort::api();
  gm_ocr::ort::OrtSessionOptions* options = nullptr;
  // failure gives a message when the call failed and nothing when it succeeded, so ASSERT_FALSE
  // means success here.
  ASSERT_FALSE(gm_ocr::ort::failure(api.CreateSessionOptions(&options)));
  const auto empty = gm_ocr::ort::failure(api.AddSessionConfigEntry(options, "", "0"));
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("Config key is empty"), std::string::npos) << *empty;
  // A valid key through the same entry must pass, which shows that the refusal above came from the
  // key and not from the entry as such.
  EXPECT_FALSE(gm_ocr::ort::failure(
      api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0")));
  EXPECT_FALSE(gm_ocr::ort::failure(api.DisableMemPattern(options)));
  api.ReleaseSessionOptions(options);
}

// A terminated control stops the runs made under it and only those: the same session keeps
// serving runs without a control and under another control.
TEST_F(EngineTest, TerminatedRunControlStopsOnlyItsOwnRuns) {
  auto engine = OcrEngine::create(real_config());
  ASSERT_TRUE(engine) << engine.error().display();
  // Both results own their controls and stay in scope to the end of the test, so the raw pointers
  // handed to the runs remain valid.
  auto stopped = gm_ocr::engine::RunControl::create();
  auto live = gm_ocr::engine::RunControl::create();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(live) << live.error();
  EXPECT_FALSE((*stopped)->terminated());
  (*stopped)->terminate();
  (*stopped)->terminate();  // repeating it is harmless
  EXPECT_TRUE((*stopped)->terminated());

  const gm_ocr::Image blank = gm_ocr::Image::blank(64, 64, gm_ocr::PixelFormat::Rgb8);
  struct Case {
    const gm_ocr::engine::RunControl* control;
    bool succeeds;
  };
  // The order is deliberate: runs without a control and under a live one follow a stopped run, to
  // show that the session still works. The last case shows that termination lasts and is not used
  // up by one run.
  for (const Case& c : {Case{stopped->get(), false}, Case{nullptr, true}, Case{live->get(), true},
                        Case{stopped->get(), false}}) {
    SCOPED_TRACE(c.control == nullptr ? "no control" : c.succeeds ? "live" : "terminated");
    auto session = (*engine)->lock_detection();
    auto found = OcrEngine::detect(*session, blank, c.control);
    EXPECT_EQ(found.has_value(), c.succeeds);
    if (!found) {
      // A stopped run is reported as an ordinary inference error, so the kind alone does not tell
      // a caller that the run was cancelled. The control's terminated() does.
      EXPECT_EQ(found.error().kind(), OcrError::Kind::Inference);
    }
  }
  // The box lies inside the 64 x 64 image, so the only difference between the two recognitions is
  // the control. This covers the recogniser as well as the detector.
  const auto box = gm_ocr::detect::DetectedBox::from_edges(0, 0, 60, 30, 1.0f);
  EXPECT_FALSE((*engine)->recognize_line(blank, box, stopped->get()));
  EXPECT_TRUE((*engine)->recognize_line(blank, box, live->get()));
}

TEST_F(EngineTest, MissingAlphabetFailsAfterBothSessions) {
  gm_log::Capture capture;
  EngineConfig config = real_config();
  // The test's folder is new and empty, so the file is certain to be missing while both model
  // paths stay valid.
  config.alphabet = dir_ / "missing_keys.txt";
  auto engine = OcrEngine::create(config);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(),
            OcrError::charset_invalid(fmt::format("failed to read {}: No such file or directory",
                                                  config.alphabet.string())));
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(engine.error().display().rfind("charset invalid: failed to read ", 0), 0u);
  // Pins the order inside create: both sessions are loaded before the alphabet is read, and the
  // success line is not logged after a failure.
  EXPECT_EQ(capture.count("loading CPU ONNX session"), 2u);
  EXPECT_EQ(capture.count("engine initialized"), 0u);
}

TEST_F(EngineTest, RecogniserOutputContractsDecideTheDecoder) {
  using Op = gm_ocr::testing::ModelOutput::Op;
  struct Case {
    std::string label;
    std::vector<gm_ocr::testing::ModelOutput> outputs;
    std::string alphabet;
    std::optional<Contract> contract;  // nothing: refused with `error`
    std::optional<OcrError> error;
  };
  const OcrError unsupported = OcrError::model_load("unsupported recognition output contract");
  // One output selects the full contract whatever the alphabet's size. Two outputs select the
  // reduced one in either order, but only under the names ctc_indices and ctc_probs. The alphabet
  // "ab" is fine for the reduced decoder, whose entries are strings, and is refused by the full
  // one, which needs one character per class. The error says class 1 for the first line of the
  // file, because index 0 is already taken.
  const std::vector<Case> cases = {
      {"one output", {{"probs"}}, "a\nb\n", Contract::Full, {}},
      {"reduced", {{"ctc_indices", Op::ArgMax}, {"ctc_probs"}}, "ab\nc\n", Contract::Reduced, {}},
      {"reduced, other order",
       {{"ctc_probs"}, {"ctc_indices", Op::ArgMax}},
       "a\n",
       Contract::Reduced,
       {}},
      {"indices and another name",
       {{"ctc_indices", Op::ArgMax}, {"scores"}},
       "a\n",
       {},
       unsupported},
      {"three outputs", {{"y0"}, {"y1"}, {"y2"}}, "a\n", {}, unsupported},
      {"two characters, full contract",
       {{"probs"}},
       "ab\n",
       {},
       OcrError::charset_invalid("class 1 is not one Unicode scalar; use the token decoder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EngineConfig config = real_config();
    // Only the recogniser and its alphabet are replaced; the detector stays real, so an error must
    // come from the recogniser's side. Each case overwrites the files of the one before.
    config.recognizer_model = write("rec.onnx", gm_ocr::testing::onnx_model(c.outputs));
    config.alphabet = write("keys.txt", c.alphabet);
    auto engine = OcrEngine::create(config);
    if (c.contract) {
      ASSERT_TRUE(engine) << engine.error().display();
      EXPECT_EQ((*engine)->contract(), *c.contract);
      if (*c.contract == Contract::Reduced) {
        const auto& reduced = std::get<gm_ocr::engine::ReducedDecoder>((*engine)->decoder());
        // The decoder puts an empty token before the file's lines and a space after them, so index
        // 0 produces no text and the file's first line is index 1.
        EXPECT_EQ(reduced.tokens.front(), "");
        EXPECT_EQ(reduced.tokens.back(), " ");
      }
    } else {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error(), *c.error);
    }
  }
}

TEST_F(EngineTest, RunsReadInt64AndFloatOutputsByName) {
  using Op = gm_ocr::testing::ModelOutput::Op;
  auto session = gm_ocr::engine::create_cpu_session(
      write("reduced.onnx",
            gm_ocr::testing::onnx_model({{"ctc_probs"}, {"ctc_indices", Op::ArgMax}})),
      "recognition");
  ASSERT_TRUE(session) << session.error().display();
  // The names keep the order of the model's outputs, and the indexing of the results below relies
  // on that.
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"ctc_probs", "ctc_indices"}));

  // Shape [1, 3, 1, 2]: the arg max over the 3 channels for each of the 2 positions.
  std::vector<float> buffer{0.1f, 0.9f, 0.7f, 0.2f, 0.3f, 0.4f};
  // Channel by channel the buffer reads {0.1, 0.9}, {0.7, 0.2}, {0.3, 0.4}. Position 0 compares
  // 0.1, 0.7 and 0.3, so channel 1 wins; position 1 compares 0.9, 0.2 and 0.4, so channel 0 wins.
  const std::vector<std::int64_t> shape{1, 3, 1, 2};
  auto input = session->make_input(buffer, shape);
  ASSERT_TRUE(input) << input.error();
  auto outputs = session->run(*input);
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 2u);
  const auto& probs = (*outputs)[0];
  const auto& indices = (*outputs)[1];
  EXPECT_EQ(indices.name(), "ctc_indices");
  EXPECT_EQ(indices.shape(), (std::vector<std::int64_t>{1, 1, 2}));
  auto winners = indices.int64s();
  ASSERT_TRUE(winners) << winners.error();
  EXPECT_EQ(std::vector<std::int64_t>(winners->begin(), winners->end()),
            (std::vector<std::int64_t>{1, 0}));
  auto values = probs.floats();
  ASSERT_TRUE(values) << values.error();
  // This output passes the input through unchanged, so exact comparison works and also confirms
  // the element order.
  EXPECT_EQ(std::vector<float>(values->begin(), values->end()), buffer);
  auto wrong_type = indices.floats();
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().find("not float32"), std::string::npos);

  // The runtime's own messages come through for a buffer that does not fit its shape.
  const std::vector<std::int64_t> too_big{1, 3, 4, 4};
  // The shape asks for 1 * 3 * 4 * 4 = 48 values and the buffer has 6. The mismatch must surface
  // when the input is made, before any run.
  auto misfit = session->make_input(buffer, too_big);
  ASSERT_FALSE(misfit);
  EXPECT_FALSE(misfit.error().empty());
}

TEST_F(EngineTest, BrokenModelsFailWithTheSessionNameAndPath) {
  const EngineConfig real = real_config();
  std::string truncated;
  {
    // Read in binary mode and in a scope of its own, so the stream is closed before the bytes are
    // cut.
    std::ifstream in(real.recognizer_model, std::ios::binary);
    truncated.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first third of a real model makes a file that exists and can be read but is not a complete
  // model, unlike the two missing paths.
  truncated.resize(truncated.size() / 3);
  const fs::path truncated_path = write("truncated_rec.onnx", truncated);

  struct Case {
    std::string label;
    EngineConfig config;
    std::string prefix;
  };
  EngineConfig missing_detector = real;
  missing_detector.detector_model = dir_ / "missing_det.onnx";
  EngineConfig missing_recognizer = real;
  missing_recognizer.recognizer_model = dir_ / "missing_rec.onnx";
  EngineConfig corrupt_recognizer = real;
  corrupt_recognizer.recognizer_model = truncated_path;
  // Each config differs from the real one in a single path, so the expected prefix shows which
  // session failed and on which file.
  const std::vector<Case> cases = {
      {"missing detector", missing_detector,
       "detection: " + missing_detector.detector_model.string() + ": "},
      {"missing recogniser", missing_recognizer,
       "recognition: " + missing_recognizer.recognizer_model.string() + ": "},
      {"truncated recogniser", corrupt_recognizer,
       "recognition: " + truncated_path.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto engine = OcrEngine::create(c.config);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().kind(), OcrError::Kind::ModelLoad);
    EXPECT_EQ(engine.error().message().rfind(c.prefix, 0), 0u) << engine.error().message();
    // Something must follow the prefix: the reason for the failure may not be lost. Its wording is
    // left open.
    EXPECT_GT(engine.error().message().size(), c.prefix.size());
  }
}

}  // namespace
