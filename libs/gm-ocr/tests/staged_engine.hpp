#pragma once

// The real engine for tests that recognise rendered screens: the staged OCR folder (tools/setup),
// one Qt application, the ONNX runtime and one English engine for the whole test binary, and the
// observation of a screen as the lookup task makes it.

#include <gm-ocr/engine.hpp>
#include <gm-ocr/image.hpp>
#include <gm-ocr/pack.hpp>
#include <gm-ocr/runtime.hpp>
#include <gm-ocr/text.hpp>
#include <gm-screen-text/screen_text.hpp>

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace gm_ocr::testing {

// $GLIMMARY_OCR_PACK, else .cache/ocr-pack under $GLIMMARY_SOURCE_DIR (or the working folder).
inline std::filesystem::path staged_pack_folder() {
  if (const char* folder = std::getenv("GLIMMARY_OCR_PACK")) return folder;
  const char* source = std::getenv("GLIMMARY_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / ".cache" / "ocr-pack";
}

// Register once per binary: ::testing::AddGlobalTestEnvironment(new StagedEngineEnvironment(..)).
class StagedEngineEnvironment : public ::testing::Environment {
 public:
  explicit StagedEngineEnvironment(std::string program, bool warm_up = false)
      : program_(std::move(program)), warm_up_(warm_up) {}

  static engine::OcrEngine& engine() { return *engine_; }

  void SetUp() override {
    static int argc = 1;
    static char* argv[] = {program_.data(), nullptr};
    app_ = new QGuiApplication(argc, argv);
    auto resolved = pack::ModelPack::resolve_language(staged_pack_folder(), "en");
    ASSERT_TRUE(resolved) << resolved.error().display() << " (tools/setup stages this folder)";
    auto loaded = runtime::load_library(resolved->runtime_library, resolved->runtime_library_asset);
    ASSERT_TRUE(loaded) << loaded.error().message;
    auto environment = runtime::init_environment("default");
    ASSERT_TRUE(environment) << environment.error().message;
    auto created = engine::OcrEngine::create(pack::EngineConfig::from_pack(*resolved));
    ASSERT_TRUE(created) << created.error().display();
    if (warm_up_) {
      auto warmed = (*created)->warm_up();
      ASSERT_TRUE(warmed) << warmed.error().display();
    }
    engine_ = created->release();
  }

 private:
  static inline engine::OcrEngine* engine_ = nullptr;
  std::string program_;
  bool warm_up_;
  QGuiApplication* app_ = nullptr;
};

// Detection, recognition of every line and the words of each, as the lookup task does it.
inline gm_screen_text::ScreenTextObservation observe(const Image& image) {
  auto& ocr = StagedEngineEnvironment::engine();
  auto found = [&] {
    auto session = ocr.lock_detection();
    return engine::OcrEngine::detect(*session, image);
  }();
  EXPECT_TRUE(found) << found.error().display();
  std::vector<gm_screen_text::ObservedWord> words;
  for (std::size_t i = 0; found && i < found->boxes.size(); ++i) {
    auto line = ocr.recognize_line(image, found->boxes[i]);
    EXPECT_TRUE(line) << line.error().display();
    if (!line) continue;
    auto built = text::observed_words(*line, i, image.width, image.height, words);
    EXPECT_TRUE(built) << built.error().display();
  }
  auto observation =
      gm_screen_text::ScreenTextObservation::create(image.width, image.height, std::move(words));
  EXPECT_TRUE(observation) << observation.error().display();
  if (!observation) return *gm_screen_text::ScreenTextObservation::create(1, 1, {});
  return std::move(*observation);
}

}  // namespace gm_ocr::testing
