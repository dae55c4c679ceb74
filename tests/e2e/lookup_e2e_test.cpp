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
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The words round a word choose its sense: in a license, where a word of technical text stands
// beside it ("shared"), the computing sense of "library" comes before the room of books that leads
// without context; and a function word that WordNet lacks has its entry from the second source.
TEST_F(LookupEndToEnd, TheTextRoundAWordChoosesItsSenseAndFunctionWordsAreFound) {
  {
    TextWindow text(x_->display(), dir_->path(), "license");
    auto word = text.word("library");
    ASSERT_TRUE(word) << "the text window did not report its words";
    const std::string elements = look_up(*word, headword_line("library"));
    ASSERT_NE(elements.find(headword_line("library")), std::string::npos) << elements;
    const auto computing = elements.find("(computing) a collection of standard programs");
    ASSERT_NE(computing, std::string::npos) << elements;
    EXPECT_LT(computing, elements.find("a room where books are kept")) << elements;
    screenshot(x_->display(), "license-library");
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

// A page of xterm: the lines of a text file, with where its character cells are.
class Terminal {
 public:
  Terminal(const std::string& display, const fs::path& dir, const std::vector<std::string>& lines)
      : file_(dir / "terminal-page.txt") {
    std::ofstream out(file_);
    for (const auto& line : lines) out << line << '\n';
    out.close();
    // The title changes once the page is written out, so the page is there when it has.
    client_ = std::make_unique<Client>(
        display,
        std::vector<std::string>{
            "xterm", "-b", "0", "+sb", "-fa", "DejaVu Sans Mono", "-fs", "11", "-geometry",
            "80x8+100+560", "-bg", "#1c1c1c", "-fg", "#d0d0d0", "-e", "sh", "-c",
            "cat \"$0\"; printf '\\033]2;page shown\\007'; exec sleep 600", file_.string()});
    eventually([&] {
      id_ = run_on(display, {"xdotool", "search", "--onlyvisible", "--name", "page shown"});
      return !id_.empty();
    });
    id_ = id_.substr(0, id_.find('\n'));
    if (id_.empty()) return;
    run_on(display, {"xdotool", "windowactivate", "--sync", id_});
    geometry_ = window_geometry(display, id_);
  }
  bool shown() const { return geometry_.has_value(); }
  // The cells of `length` characters from `column` of `row` (from 0).
  Box cells(int row, int column, int length) const {
    const int width = geometry_->width / 80;
    const int height = geometry_->height / 8;
    return {geometry_->x + column * width, geometry_->y + row * height, length * width, height};
  }

 private:
  fs::path file_;
  std::unique_ptr<Client> client_;
  std::string id_;
  std::optional<Box> geometry_;
};

struct BrokenWord {
  std::string first;   // as shown at the end of its line, with the hyphen
  std::string second;  // as shown at the start of the next line
  std::string whole;
};

// Points at both halves of each broken word (the first on its letters, not its hyphen): each
// lookup shows the whole word.
template <bool Native>
void look_up_halves(const std::vector<BrokenWord>& broken,
                    const std::function<std::optional<Box>(const std::string&)>& box_of,
                    const std::string& shot) {
  using Road = LookupRoad<Native>;
  for (const auto& word : broken) {
    for (const std::string& half : {word.first, word.second}) {
      SCOPED_TRACE(half);
      auto box = box_of(half);
      ASSERT_TRUE(box) << "no word " << half;
      const Box target =
          half == word.first ? Box{box->x, box->y, box->width * 2 / 3, box->height} : *box;
      const std::string elements = Road::look_up(target, Road::headword_line(word.whole));
      EXPECT_NE(elements.find(Road::headword_line(word.whole)), std::string::npos)
          << elements << Road::glimmary_->output();
      if (half == word.second) screenshot(Road::x_->display(), shot + "-" + word.whole);
      Road::close_with_escape();
    }
  }
}

const std::vector<std::string> kTerminalPage{
    "The licenses for most software and other practical works are designed to take",
    "away your freedom to share and change the works. By contrast, the GNU Gen-",
    "eral Public License is intended to guarantee your freedom to share and change",
    "all versions of a program to make sure it remains free soft-",
    "ware for all its users. We, the Free Software Foundation, use the GNU General"};

// Words broken by a hyphen at a line end, in a paragraph about 800 px wide and in a terminal,
// read from either half although the other half lies outside the crop round the pointer. The
// terminal has the focus while the paragraph is read: the paragraph's window is the source.
template <bool Native>
void look_up_broken_words() {
  using Road = LookupRoad<Native>;
  const std::int64_t before = count_rows(Road::history_dir() / "store.db");
  TextWindow paragraph(Road::x_->display(), Road::dir_->path(), "paragraph");
  Terminal terminal(Road::x_->display(), Road::dir_->path(), kTerminalPage);
  ASSERT_TRUE(terminal.shown()) << "xterm did not show its page";
  look_up_halves<Native>(
      {{"free-", "dom", "freedom"}, {"guar-", "antee", "guarantee"}, {"soft-", "ware", "software"}},
      [&](const std::string& half) { return paragraph.word(half); },
      Native ? "paragraph-native" : "paragraph");
  const std::string where =
      "source_app_name = 'e2e_text_window' AND source_window_title = 'Glimmary e2e text'";
  EXPECT_TRUE(eventually([&] {
    return count_rows(Road::history_dir() / "store.db", where) >= before + 6;
  })) << Road::glimmary_->output();

  look_up_halves<Native>(
      {{"Gen-", "eral", "general"}, {"soft-", "ware", "software"}},
      [&](const std::string& half) -> std::optional<Box> {
        // A first half ends its row, a second half starts the next one.
        for (std::size_t row = 0; row < kTerminalPage.size(); ++row) {
          const std::string& line = kTerminalPage[row];
          const bool first = half.back() == '-';
          if (first ? line.ends_with(half) : line.starts_with(half + " ")) {
            const auto column = first ? line.size() - half.size() : 0;
            return terminal.cells(static_cast<int>(row), static_cast<int>(column),
                                  static_cast<int>(half.size()));
          }
        }
        return std::nullopt;
      },
      Native ? "terminal-native" : "terminal");
}

TEST_F(LookupEndToEnd, WordsBrokenAcrossLinesAreLookedUpWholeFromEitherHalf) {
  look_up_broken_words<true>();
}

TEST_F(LookupEndToEndOverlay, WordsBrokenAcrossLinesAreLookedUpWholeFromEitherHalf) {
  look_up_broken_words<false>();
}

// A part of a hyphenated compound that the pack lists only on its own: a negating prefix makes
// the window say whose part it is; another compound shows its part as before.
template <bool Native>
void look_up_compound_parts() {
  using Road = LookupRoad<Native>;
  TextWindow text(Road::x_->display(), Road::dir_->path(), "compounds");
  auto negated = text.word("non-exclusive,");
  auto free = text.word("royalty-free,");
  ASSERT_TRUE(negated && free);
  // On "exclusive", and on "free".
  const Box exclusive{negated->x + negated->width / 2, negated->y, negated->width / 3,
                      negated->height};
  const std::string note = Road::headword_line("exclusive, from non-exclusive");
  std::string elements = Road::look_up(exclusive, note);
  EXPECT_NE(elements.find(note), std::string::npos) << elements << Road::glimmary_->output();
  screenshot(Road::x_->display(), Native ? "compound-part-native" : "compound-part");
  Road::close_with_escape();
  const Box part{free->x + free->width * 3 / 4, free->y, free->width / 6, free->height};
  elements = Road::look_up(part, Road::headword_line("free"));
  EXPECT_NE(elements.find(Road::headword_line("free")), std::string::npos) << elements;
  Road::close_with_escape();
}

TEST_F(LookupEndToEnd, APartOfANegatedCompoundSaysWhoseItIs) {
  look_up_compound_parts<true>();
}

TEST_F(LookupEndToEndOverlay, APartOfANegatedCompoundSaysWhoseItIs) {
  look_up_compound_parts<false>();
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
