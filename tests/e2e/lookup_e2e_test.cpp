// The whole road of a lookup, driven from outside like a user would: a window of the test's own
// shows English text, glimmary runs on the same private X display with a fresh data folder and
// the staged OCR models, the pointer goes onto a word and the hotkey is pressed. It runs on the
// native popup (the default setting) and once more with the setting off, on the overlay. The
// window's contents are read from the element list the program writes when
// GLIMMARY_VELM_ELEMENT_DUMP is set (element ids and texts, never pixels).

#include "e2e_screenshot.hpp"
#include "e2e_support.hpp"
#include "support/prerequisite.hpp"

#include <gtest/gtest.h>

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

// Native: the lookups open in the native popup; else in the overlay.
template <bool Native>
class LookupRoad : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!fs::is_directory(staged_ocr_pack() / "models")) return;
    x_ = test_support::PrivateXServer::start(true).release();
    if (!x_) return;
    dir_ = new TempDir();
    write_settings(dir_->path() / "settings.json", Native);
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

  static fs::path dump() {
    return dir_->path() / "dump" / (Native ? "native-lookup.txt" : "lookup-overlay.txt");
  }
  // The lookup window's class and the log step of its opening.
  static std::string window_class() { return Native ? "Glimmary.WinUI.Lookup" : "glimmary-lookup"; }
  static std::string view_step() {
    return Native ? R"(operation="winui_open")" : R"(operation="overlay_view")";
  }
  // The native popup's pointer reaches from its body to the recognised word.
  static int pointer_strip() { return Native ? 8 : 0; }
  static std::string status_line(const std::string& text) {
    return (Native ? "\"native-lookup-text\" \"\" \""
                   : "\"popup-lookup-overlay-status-message\" \"\" \"") +
           text + "\"";
  }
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

  // Whether the overlay is the window the window manager has made active.
  static bool overlay_is_active() {
    const std::string active = run_on(x_->display(), {"xdotool", "getactivewindow"});
    const std::string lookup = run_on(
        x_->display(), {"xdotool", "search", "--onlyvisible", "--classname", "glimmary-lookup"});
    return !active.empty() && lookup.find(active) != std::string::npos;
  }

  static void close_with_escape() {
    const std::size_t dismissed =
        test_process::count_of(glimmary_->output(), "Lookup session dismissed");
    // The overlay's Escape reaches it once the window manager has given it the focus, as a
    // user's does; the native popup never takes the focus and hears Escape at once.
    if (!Native) {
      EXPECT_TRUE(eventually(overlay_is_active)) << "the overlay never became active";
    }
    run_on(x_->display(), {"xdotool", "key", "Escape"});
    EXPECT_TRUE(glimmary_->wait_for(
        R"(Lookup session dismissed operation="lookup_session_dismiss")", dismissed + 1))
        << glimmary_->output();
    EXPECT_TRUE(eventually([] { return !window_of_class(x_->display(), window_class()); }));
    EXPECT_TRUE(
        eventually([] { return !window_of_class(x_->display(), "Glimmary.SourceHighlight"); }));
  }

  static std::string headword_line(const std::string& headword) {
    return (Native
                ? std::string("\"native-lookup-headword\" \"\" \"")
                : std::string("\"popup-dictionary-glimmary-en-en-dictionary-headword\" \"\" \"")) +
           headword + "\"";
  }

  static inline test_support::PrivateXServer* x_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline Glimmary* glimmary_ = nullptr;
};
using LookupEndToEnd = LookupRoad<true>;
using LookupEndToEndOverlay = LookupRoad<false>;

// The shared body of the first road: a word under the pointer, its card, its highlight and its
// history record.
template <bool Native>
void look_up_garden() {
  using Road = LookupRoad<Native>;
  TextWindow text(Road::x_->display(), Road::dir_->path(), "main");
  auto word = text.word("garden");
  ASSERT_TRUE(word) << "the text window did not report its words";
  const std::int64_t rows_before = count_rows(Road::history_dir() / "store.db");

  const std::string elements = Road::look_up(*word, Road::headword_line("garden"));
  ASSERT_NE(elements.find(Road::headword_line("garden")), std::string::npos)
      << elements << Road::glimmary_->output();
  if (!Native) {
    EXPECT_NE(elements.find("\"popup-lookup-overlay\""), std::string::npos);
  }
  EXPECT_NE(elements.find("a plot of ground where plants are cultivated"), std::string::npos);

  auto highlight = window_of_class(Road::x_->display(), "Glimmary.SourceHighlight");
  ASSERT_TRUE(highlight) << "no source highlight window";
  EXPECT_TRUE(covers(*highlight, *word, 3))
      << "highlight " << highlight->x << "," << highlight->y << " " << highlight->width << "x"
      << highlight->height << " word " << word->x << "," << word->y;
  auto window = window_of_class(Road::x_->display(), Road::window_class());
  ASSERT_TRUE(window) << "no lookup window";
  if (!Native) {
    EXPECT_FALSE(overlaps(*window, *word)) << "the lookup window hides the word";
  }
  EXPECT_GE(window->y + Road::pointer_strip(), word->y + word->height) << "placed below the word";
  screenshot(Road::x_->display(), Native ? "found-garden-native" : "found-garden");
  Road::close_with_escape();

  ASSERT_TRUE(eventually([&] {
    return count_rows(Road::history_dir() / "store.db") == rows_before + 1;
  })) << Road::glimmary_->output();
  const std::string out = Road::glimmary_->output();
  // Files of the newest entry.
  std::size_t captures = 0, thumbnails = 0;
  for (auto& e : fs::directory_iterator(Road::history_dir() / "capture")) {
    captures += e.is_regular_file();
  }
  for (auto& e : fs::directory_iterator(Road::history_dir() / "thumbnails")) {
    thumbnails += e.is_regular_file();
  }
  EXPECT_GE(captures, 1u);
  EXPECT_GE(thumbnails, 1u);

  // The whole road of that lookup, in order. A slow recognition opens the window before it
  // ends, so the window's road and the recognition's road are each in order.
  const std::vector<std::vector<std::string>> roads = {
      {R"(operation="lookup_trigger" trigger="hotkey")", R"(operation="lookup_capture_ready")",
       R"(operation="lookup_surface_route")", Road::view_step()},
      {R"(operation="lookup_trigger" trigger="hotkey")", R"(operation="lookup_capture_ready")",
       R"(operation="lookup_ocr_finished")", R"(Lookup dictionary result applied)",
       R"(operation="history_record")"}};
  for (const auto& road : roads) {
    std::size_t at = out.rfind(road.front());
    ASSERT_NE(at, std::string::npos) << out;
    for (const std::string& step : road) {
      const std::size_t next = out.find(step, at);
      EXPECT_NE(next, std::string::npos) << "missing or out of order: " << step << "\n" << out;
      if (next != std::string::npos) at = next;
    }
  }
  EXPECT_NE(out.find(R"(statuses="[Found]" state="Dictionary found")"), std::string::npos);
  EXPECT_NE(out.find(Native ? R"(selected="native")" : R"(selected="glimmary")"),
            std::string::npos);
}

TEST_F(LookupEndToEnd, AWordUnderThePointerShowsItsCardHighlightsTheWordAndIsRecorded) {
  look_up_garden<true>();
}

TEST_F(LookupEndToEndOverlay, WithTheSettingOffTheWordShowsInTheOverlay) {
  look_up_garden<false>();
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

// The words round a word choose its sense: in a license, the computing sense of "interfaces"
// comes before the chemistry one that leads without context; and a function word that WordNet
// lacks has its entry from the second source.
TEST_F(LookupEndToEnd, TheTextRoundAWordChoosesItsSenseAndFunctionWordsAreFound) {
  {
    TextWindow text(x_->display(), dir_->path(), "license");
    auto word = text.word("interfaces");
    ASSERT_TRUE(word) << "the text window did not report its words";
    const std::string elements = look_up(*word, headword_line("interface"));
    ASSERT_NE(elements.find(headword_line("interface")), std::string::npos) << elements;
    const auto computing = elements.find("(computer science) a program that controls a display");
    ASSERT_NE(computing, std::string::npos) << elements;
    EXPECT_LT(computing, elements.find("(chemistry)")) << elements;
    screenshot(x_->display(), "license-interfaces");
    close_with_escape();
  }
  TextWindow text(x_->display(), dir_->path(), "main");
  auto word = text.word("the");
  ASSERT_TRUE(word);
  const std::string elements = look_up(*word, headword_line("the"));
  ASSERT_NE(elements.find(headword_line("the")), std::string::npos) << elements;
  EXPECT_NE(elements.find("A word placed before nouns"), std::string::npos) << elements;
  screenshot(x_->display(), "function-word-the");
  close_with_escape();
}

TEST_F(LookupEndToEnd, AWordAtTheBottomEdgeGetsItsWindowAbove) {
  TextWindow text(x_->display(), dir_->path(), "edge");
  auto word = text.word("harbor");
  ASSERT_TRUE(word);
  const std::string elements = look_up(*word, headword_line("harbor"));
  ASSERT_NE(elements.find(headword_line("harbor")), std::string::npos) << elements;
  auto window = window_of_class(x_->display(), window_class());
  ASSERT_TRUE(window);
  EXPECT_LE(window->y + window->height - pointer_strip(), word->y) << "placed above the word";
  EXPECT_LE(window->y + window->height, 1080);
  screenshot(x_->display(), "edge-harbor");
  close_with_escape();
}

TEST_F(LookupEndToEnd, APointWithNoTextShowsTheNoWordState) {
  TextWindow text(x_->display(), dir_->path(), "blank");
  const Box blank{500, 300, 2, 2};
  const std::string expected =
      status_line("No readable word was found under the cursor. Try again over a word.");
  const std::string elements = look_up(blank, expected);
  EXPECT_NE(elements.find(expected), std::string::npos) << elements << glimmary_->output();
  EXPECT_EQ(elements.find("dictionary-headword"), std::string::npos);
  screenshot(x_->display(), "no-word");
  close_with_escape();
}

// A terminal breaks words at the end of a line with a hyphen; the broken word is looked up.
TEST_F(LookupEndToEnd, AWordBrokenAcrossTerminalLinesIsLookedUpWhole) {
  TextWindow terminal(x_->display(), dir_->path(), "terminal");
  auto word = terminal.word("ar-");
  ASSERT_TRUE(word) << "the text window did not report its words";
  // The pointer on the first half, left of the hyphen.
  const Box half{word->x, word->y, word->width * 2 / 3, word->height};
  const std::string elements = look_up(half, headword_line("argument"));
  EXPECT_NE(elements.find(headword_line("argument")), std::string::npos)
      << elements << glimmary_->output();
  screenshot(x_->display(), "terminal-arguments");
  close_with_escape();
}

// A lookup started while the lookup window is in front names the application being read, not
// this program. The overlay takes the focus when it opens; the native popup never does.
TEST_F(LookupEndToEndOverlay, ALookupFromTheFocusedLookupWindowNamesTheApplicationBeingRead) {
  TextWindow text(x_->display(), dir_->path(), "main");
  auto garden = text.word("garden");
  auto library = text.word("library");
  ASSERT_TRUE(garden && library);
  look_up(*garden, headword_line("garden"));
  // The lookup window takes the focus when it opens.
  ASSERT_TRUE(eventually(overlay_is_active))
      << "the lookup window did not become the active window";
  const std::string elements = look_up(*library, headword_line("library"));
  ASSERT_NE(elements.find(headword_line("library")), std::string::npos) << elements;
  close_with_escape();
  const std::string where =
      "ocr_context LIKE '%: library' AND source_app_name = 'e2e_text_window' AND "
      "source_window_title = 'Glimmary e2e text'";
  EXPECT_TRUE(eventually([&] { return count_rows(history_dir() / "store.db", where) == 1; }))
      << glimmary_->output();
}

}  // namespace
}  // namespace glimmary
