// The whole road of a lookup, driven from outside like a user would: a window of the test's own
// shows English text, glimmary runs on the same private X display with a fresh data folder and
// the staged OCR models, the pointer goes onto a word and the hotkey is pressed. The overlay's
// contents are read from the element list the program writes when GLIMMARY_VELM_ELEMENT_DUMP is
// set (element ids and texts, never pixels).

#include "e2e_support.hpp"
#include "support/prerequisite.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <filesystem>
#include <string>
#include <thread>

namespace glimmary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace glimmary::e2e;
using test_process::Glimmary;
using test_process::TempDir;

// Screenshots of each case go into the build tree for people to look at.
void screenshot(const std::string& display, const std::string& name) {
  const fs::path folder = fs::path(E2E_SCREENSHOT_DIR);
  fs::create_directories(folder);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name0[] = "e2e";
  static char* argv[] = {name0, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  (void)app;
  // The element list is written when the window is built; give the server time to draw it.
  std::this_thread::sleep_for(400ms);
  QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
  shot.save(QString::fromStdString((folder / (name + ".png")).string()));
}

class LookupEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::is_directory(staged_ocr_pack() / "models")) return;
    x_ = test_support::PrivateXServer::start(true).release();
    if (!x_) return;
    dir_ = new TempDir();
    write_settings(dir_->path() / "settings.json");
    fs::create_directories(dir_->path() / "dump");
    fs::create_directories(dir_->path() / "runtime");
    fs::permissions(dir_->path() / "runtime", fs::perms::owner_all);
    glimmary_ = new Glimmary(dir_->path() / "out.txt",
                             {dir_->path() / "settings.json",
                              dir_->path() / "runtime",
                              {},
                              {},
                              x_->display(),
                              {"GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                               "GLIMMARY_VELM_ELEMENT_DUMP=" + (dir_->path() / "dump").string(),
                               "LOCALAPPDATA=" + (dir_->path() / "data").string()}});
  }
  static void TearDownTestSuite() {
    delete glimmary_;
    delete dir_;
    delete x_;
  }
  void SetUp() override {
    GLIMMARY_REQUIRE(fs::is_directory(staged_ocr_pack() / "models"))
        << "no staged OCR folder at " << staged_ocr_pack() << " (tools/setup stages it)";
    ASSERT_NE(x_, nullptr) << "Xvfb with openbox did not start";
    ASSERT_TRUE(glimmary_->wait_for(R"(to="Ready")")) << glimmary_->output();
    ASSERT_TRUE(glimmary_->wait_for("Global hotkey registered")) << glimmary_->output();
  }

  static fs::path dump() { return dir_->path() / "dump" / "lookup-overlay.txt"; }
  static fs::path history_dir() { return dir_->path() / "history"; }

  // Points at (x, y), presses the hotkey and waits for the overlay to list `expected` among its
  // elements (the list is rewritten after every render).
  static std::string look_up(const Box& target, const std::string& expected) {
    fs::remove(dump());
    run_on(x_->display(), {"xdotool", "mousemove", std::to_string(target.centre_x()),
                           std::to_string(target.centre_y())});
    run_on(x_->display(), {"xdotool", "key", "shift+alt+s"});
    std::string elements;
    eventually([&] {
      elements = read_file(dump());
      return elements.find(expected) != std::string::npos;
    });
    return elements;
  }

  static void close_with_escape() {
    const std::size_t dismissed =
        test_process::count_of(glimmary_->output(), "Lookup session dismissed");
    run_on(x_->display(), {"xdotool", "key", "Escape"});
    EXPECT_TRUE(glimmary_->wait_for(
        R"(Lookup session dismissed operation="lookup_session_dismiss")", dismissed + 1))
        << glimmary_->output();
    EXPECT_TRUE(eventually([] { return !window_of_class(x_->display(), "glimmary-lookup"); }));
    EXPECT_TRUE(
        eventually([] { return !window_of_class(x_->display(), "Glimmary.SourceHighlight"); }));
  }

  static std::string headword_line(const std::string& headword) {
    return "\"popup-dictionary-glimmary-en-en-dictionary-headword\" \"\" \"" + headword + "\"";
  }

  static inline test_support::PrivateXServer* x_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline Glimmary* glimmary_ = nullptr;
};

TEST_F(LookupEndToEnd, AWordUnderThePointerShowsItsCardHighlightsTheWordAndIsRecorded) {
  TextWindow text(x_->display(), dir_->path(), "main");
  auto word = text.word("garden");
  ASSERT_TRUE(word) << "the text window did not report its words";
  const std::int64_t rows_before = count_rows(history_dir() / "store.db");

  const std::string elements = look_up(*word, headword_line("garden"));
  ASSERT_NE(elements.find(headword_line("garden")), std::string::npos)
      << elements << glimmary_->output();
  EXPECT_NE(elements.find("\"popup-lookup-overlay\""), std::string::npos);
  EXPECT_NE(elements.find("a plot of ground where plants are cultivated"), std::string::npos);

  auto highlight = window_of_class(x_->display(), "Glimmary.SourceHighlight");
  ASSERT_TRUE(highlight) << "no source highlight window";
  EXPECT_TRUE(covers(*highlight, *word, 3))
      << "highlight " << highlight->x << "," << highlight->y << " " << highlight->width << "x"
      << highlight->height << " word " << word->x << "," << word->y;
  auto overlay = window_of_class(x_->display(), "glimmary-lookup");
  ASSERT_TRUE(overlay) << "no overlay window";
  EXPECT_FALSE(overlaps(*overlay, *word)) << "the overlay hides the word";
  EXPECT_GE(overlay->y, word->y + word->height) << "placed below the word";
  screenshot(x_->display(), "found-garden");
  close_with_escape();

  ASSERT_TRUE(eventually([&] { return count_rows(history_dir() / "store.db") == rows_before + 1; }))
      << glimmary_->output();
  const std::string out = glimmary_->output();
  // Files of the newest entry.
  std::size_t captures = 0, thumbnails = 0;
  for (auto& e : fs::directory_iterator(history_dir() / "capture")) captures += e.is_regular_file();
  for (auto& e : fs::directory_iterator(history_dir() / "thumbnails"))
    thumbnails += e.is_regular_file();
  EXPECT_GE(captures, 1u);
  EXPECT_GE(thumbnails, 1u);

  // The whole road of that lookup, in order. The window opens while recognition may still run,
  // so the window's steps are a road of their own from the trigger.
  const std::string trigger = R"(operation="lookup_trigger" trigger="hotkey")";
  const std::size_t triggered = out.rfind(trigger);
  ASSERT_NE(triggered, std::string::npos) << out;
  const std::vector<std::vector<std::string>> roads = {
      {R"(operation="lookup_capture_ready")", R"(operation="lookup_ocr_finished")",
       R"(Lookup dictionary result applied)", R"(operation="history_record")"},
      {R"(operation="lookup_surface_route")", R"(operation="overlay_view")"}};
  for (const auto& road : roads) {
    std::size_t at = triggered;
    for (const std::string& step : road) {
      const std::size_t next = out.find(step, at);
      EXPECT_NE(next, std::string::npos) << "missing or out of order: " << step << "\n" << out;
      if (next != std::string::npos) at = next;
    }
  }
  EXPECT_NE(out.find(R"(statuses="[Found]" state="Dictionary found")"), std::string::npos);
}

TEST_F(LookupEndToEnd, AnInflectedWordShowsItsLemmaAndDarkTextIsRead) {
  {
    TextWindow text(x_->display(), dir_->path(), "main");
    auto word = text.word("jumps");
    ASSERT_TRUE(word);
    const std::string elements = look_up(*word, headword_line("jump"));
    EXPECT_NE(elements.find(headword_line("jump")), std::string::npos) << elements;
    screenshot(x_->display(), "inflected-jumps");
    close_with_escape();
  }
  TextWindow dark(x_->display(), dir_->path(), "dark");
  auto word = dark.word("walked");
  ASSERT_TRUE(word);
  const std::string elements = look_up(*word, headword_line("walk"));
  EXPECT_NE(elements.find(headword_line("walk")), std::string::npos) << elements;
  screenshot(x_->display(), "dark-walked");
  close_with_escape();
}

TEST_F(LookupEndToEnd, AWordAtTheBottomEdgeGetsItsWindowAbove) {
  TextWindow text(x_->display(), dir_->path(), "edge");
  auto word = text.word("harbor");
  ASSERT_TRUE(word);
  const std::string elements = look_up(*word, headword_line("harbor"));
  ASSERT_NE(elements.find(headword_line("harbor")), std::string::npos) << elements;
  auto overlay = window_of_class(x_->display(), "glimmary-lookup");
  ASSERT_TRUE(overlay);
  EXPECT_LE(overlay->y + overlay->height, word->y) << "placed above the word";
  EXPECT_FALSE(overlaps(*overlay, *word));
  EXPECT_LE(overlay->y + overlay->height, 1080);
  screenshot(x_->display(), "edge-harbor");
  close_with_escape();
}

TEST_F(LookupEndToEnd, APointWithNoTextShowsTheNoWordState) {
  TextWindow text(x_->display(), dir_->path(), "blank");
  const Box blank{500, 300, 2, 2};
  const std::string expected =
      "\"popup-lookup-overlay-status-message\" \"\" \"No readable word was found under the cursor. "
      "Try again over a word.\"";
  const std::string elements = look_up(blank, expected);
  EXPECT_NE(elements.find(expected), std::string::npos) << elements << glimmary_->output();
  EXPECT_EQ(elements.find("dictionary-headword"), std::string::npos);
  screenshot(x_->display(), "no-word");
  close_with_escape();
}

}  // namespace
}  // namespace glimmary
