// The start-up of a real glimmary process on a fresh data folder, with the OCR asset folder that
// tools/setup stages: the starter pack is installed, text recognition is prepared for the source
// language, and the stage ends in Ready, or in InitFailed for a language without a recogniser
// here while the program keeps running.

#include "glimmary_process.hpp"
#include "support/prerequisite.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace glimmary {
namespace {

namespace fs = std::filesystem;
using test_process::Glimmary;
using test_process::staged_ocr_pack;
using test_process::TempDir;

// The settings file with the defaults and this source language.
void write_settings(const fs::path& path, const std::string& source_language) {
  std::ofstream(path) << R"({"hotkey":{"key":"s","shift":true,"option":true,"command":false,)"
                      << R"("control":false},"use_native_lookup":true,"force_click_enabled":false,)"
                      << R"("appearance":"system","light_theme":"Glimmary Light",)"
                      << R"("dark_theme":"Glimmary Dark","source_language":")" << source_language
                      << R"(","target_language":"en","ai_context_enabled":true,)"
                      << R"("selected_dictionary_ids":["glimmary-en-en"]})";
}

class StartupProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    pack_ = staged_ocr_pack();
    GLIMMARY_REQUIRE(fs::is_directory(pack_ / "models"))
        << "no staged OCR folder at " << pack_ << " (tools/setup stages it)";
  }
  Glimmary start(const TempDir& dir, const TempDir& runtime) {
    return Glimmary(dir.path() / "out.txt", {dir.path() / "settings.json",
                                             runtime.path(),
                                             {},
                                             {},
                                             {},
                                             {"GLIMMARY_OCR_PACK=" + pack_.string()}});
  }
  fs::path pack_;
};

TEST_F(StartupProcess, FreshDataFolderReachesReady) {
  TempDir dir, runtime;
  auto glimmary = start(dir, runtime);
  ASSERT_TRUE(glimmary.wait_for(R"(to="Ready")")) << glimmary.output();
  const std::string out = glimmary.output();
  // In this order: the first stage, the starter pack, English recognition, Ready.
  const std::vector<std::string> steps{
      R"(Startup stage initialized operation="startup_stage" stage="PreparingAssets")",
      R"(user_event="Installed starter dictionary pack: glimmary-en-en.")",
      R"(Text recognition preparation started operation="ocr_preparation_start" attempt_id=1 language="en")",
      R"(Text recognition preparation finished operation="ocr_preparation_finished" attempt_id=1 language="en")",
      R"(Startup stage changed operation="startup_stage" from="PreparingAssets" to="Ready")",
  };
  std::size_t at = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    auto found = out.find(step, at);
    ASSERT_NE(found, std::string::npos) << out;
    at = found;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "dictionary-packs" / "glimmary-en-en.glimmarydict"));
  EXPECT_FALSE(glimmary.exited());
}

TEST_F(StartupProcess, LanguageWithoutARecogniserFailsButKeepsRunning) {
  TempDir dir, runtime;
  write_settings(dir.path() / "settings.json", "ja");
  auto glimmary = start(dir, runtime);
  ASSERT_TRUE(glimmary.wait_for(R"(to="InitFailed")")) << glimmary.output();
  const std::string out = glimmary.output();
  EXPECT_NE(out.find(R"(Local text recognition is not ready operation="ocr_preparation_failed" )"
                     R"(attempt_id=1 language="ja")"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(R"(detail="error=model load failed: Local text recognition does not support ja")"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find(R"(to="Ready")"), std::string::npos);
  ASSERT_TRUE(glimmary.running());
  EXPECT_FALSE(glimmary.exited());
}

}  // namespace
}  // namespace glimmary
