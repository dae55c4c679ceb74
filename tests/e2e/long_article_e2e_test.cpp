// A pack whose articles carry huge texts, looked up through the whole program the way a user
// would (a word on screen, the pointer on it, the hotkey pressed with xdotool): the program stays
// responsive, shows an error for the article over the decode limit and a bounded card for a long
// one, and starts again afterwards to an interactive window with its history intact, also when
// the history holds an oversized answer stored by an earlier version.

#include "../../libs/gm-dictionary/tests/pack_fixture.hpp"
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

std::string article_with_definition(const std::string& headword, const std::string& definition) {
  return fmt::format(
      R"({{"v":[{{"i":1,"t":"{}","l":"en","k":0}}],"s":[{{"i":1,"o":0,"d":[{{"l":"en","t":"{}"}}],"r":500,"c":[]}}]}})",
      headword, definition);
}

// "garden" carries a 4 MB definition (over the article limit), "library" one of 60 KB (within
// the limits, far over what a window shows), "quiet" a short one.
void write_pack(const fs::path& path) {
  gm_dictionary::testing::FixturePack pack;
  pack.set_meta("id", "glimmary-en-en");
  pack.set_meta("title", "Long Pack");
  pack.set_meta("entry_count", "3");
  std::string huge;
  while (huge.size() < 4 * 1024 * 1024) huge += "a plot of ground where plants are cultivated ";
  std::string long_text;
  while (long_text.size() < 60'000) long_text += "a building that houses a collection of books ";
  const std::vector<std::pair<std::string, std::string>> words = {
      {"garden", huge}, {"library", long_text}, {"quiet", "free of noise"}};
  std::int64_t id = 0;
  for (const auto& [word, definition] : words) {
    ++id;
    pack.entries.push_back({id, word, article_with_definition(word, definition)});
    pack.add_variant_forms(id, 1, word);
  }
  fs::create_directories(path.parent_path());
  pack.write(path);
}

class LongArticleEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMARY_REQUIRE(fs::is_directory(staged_ocr_pack() / "models"))
        << "no staged OCR folder (tools/setup stages it)";
    x_ = test_support::PrivateXServer::start(true);
    ASSERT_TRUE(x_) << "Xvfb with openbox did not start";
    // The overlay: the checks read its element dump.
    write_settings(dir_.path() / "settings.json", false);
    write_pack(dir_.path() / "dictionary-packs" / "glimmary-en-en.glimmarydict");
    fs::create_directories(dir_.path() / "dump");
    fs::create_directories(dir_.path() / "runtime");
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
  }

  std::unique_ptr<Glimmary> start(const std::string& name) {
    auto glimmary = std::make_unique<Glimmary>(
        dir_.path() / (name + ".txt"),
        Glimmary::Options{dir_.path() / "settings.json",
                          dir_.path() / "runtime",
                          {},
                          {},
                          x_->display(),
                          {"GLIMMARY_OCR_PACK=" + staged_ocr_pack().string(),
                           "GLIMMARY_VELM_ELEMENT_DUMP=" + (dir_.path() / "dump").string()}});
    EXPECT_TRUE(glimmary->wait_for(R"(to="Ready")")) << glimmary->output();
    EXPECT_TRUE(glimmary->wait_for("Global hotkey registered")) << glimmary->output();
    return glimmary;
  }

  fs::path dump(const std::string& window) const {
    return dir_.path() / "dump" / (window + ".txt");
  }
  fs::path store() const { return dir_.path() / "history" / "store.db"; }

  std::string look_up(const Box& target, const std::string& expected) {
    fs::remove(dump("lookup-overlay"));
    run_on(x_->display(), {"xdotool", "mousemove", std::to_string(target.centre_x()),
                           std::to_string(target.centre_y())});
    run_on(x_->display(), {"xdotool", "key", "shift+alt+s"});
    std::string elements;
    eventually(
        [&] {
          elements = read_file(dump("lookup-overlay"));
          return elements.find(expected) != std::string::npos;
        },
        60s);
    return elements;
  }

  void close_with_escape(Glimmary& glimmary) {
    const std::size_t dismissed =
        test_process::count_of(glimmary.output(), "Lookup session dismissed");
    run_on(x_->display(), {"xdotool", "key", "Escape"});
    EXPECT_TRUE(glimmary.wait_for("Lookup session dismissed", dismissed + 1)) << glimmary.output();
  }

  static std::string headword_line(const std::string& headword) {
    return "\"popup-dictionary-glimmary-en-en-dictionary-headword\" \"\" \"" + headword + "\"";
  }

  TempDir dir_;
  std::unique_ptr<test_support::PrivateXServer> x_;
};

TEST_F(LongArticleEndToEnd, HugeTextsStayBoundedAndTheNextStartIsInteractive) {
  std::int64_t stored = 0;
  {
    auto glimmary = start("first-run");
    TextWindow text(x_->display(), dir_.path(), "main");
    const auto garden = text.word("garden");
    const auto library = text.word("library");
    ASSERT_TRUE(garden && library) << "the text window did not report its words";

    // Over the article limit: an error that says so, not a miss and not a frozen window.
    const std::string failed_notice =
        "\"popup-lookup-overlay-status-message\" \"\" \"Could not read the selected "
        "dictionaries.\"";
    std::string elements = look_up(*garden, failed_notice);
    ASSERT_NE(elements.find(failed_notice), std::string::npos) << elements << glimmary->output();
    EXPECT_NE(elements.find("invalid dictionary article for entry 1: article must be at most "
                            "1048576 bytes"),
              std::string::npos)
        << elements;
    EXPECT_LT(elements.size(), 20'000u);
    screenshot(x_->display(), "long-article-over-limit");
    close_with_escape(*glimmary);

    // Within the limits: the card shows the start of the text, cut with an ellipsis.
    elements = look_up(*library, headword_line("library"));
    ASSERT_NE(elements.find(headword_line("library")), std::string::npos)
        << elements << glimmary->output();
    EXPECT_NE(elements.find("a building that houses a collection of books"), std::string::npos);
    EXPECT_NE(elements.find("\u2026"), std::string::npos);
    EXPECT_LT(elements.size(), 40'000u) << "the 60 KB text reached the window whole";
    screenshot(x_->display(), "long-article-bounded");
    close_with_escape(*glimmary);
    ASSERT_TRUE(eventually([&] { return count_rows(store()) == 1; })) << glimmary->output();

    glimmary->signal(SIGTERM);
    EXPECT_EQ(glimmary->wait(), 0) << glimmary->output();
  }

  // What an earlier version stored for a 4 MB definition: an answer far over the limit.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store().c_str(), &db), SQLITE_OK);
    const char* plant =
        "INSERT INTO history_entries SELECT 1077, 'lookup-1077.webp', width, height, cursor_x, "
        "cursor_y, captured_at, monitor_name, "
        "'{\"term\":\"garden\",\"ai_context\":{\"translation\":\"' || hex(zeroblob(2097152)) || "
        "'\"},\"dictionaries\":[]}', source_app_name, source_app_id, source_window_title, "
        "ocr_context, source_language, target_language FROM history_entries LIMIT 1";
    EXPECT_EQ(sqlite3_exec(db, plant, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    stored = count_rows(store());
    ASSERT_EQ(stored, 2);
  }

  auto glimmary = start("second-run");
  EXPECT_TRUE(
      glimmary->wait_for(R"(Skipping unreadable history entry operation="history_load" id=1077)"))
      << glimmary->output();
  EXPECT_TRUE(glimmary->wait_for(R"(entry_count=1)")) << glimmary->output();
  // The Home tab lists the word that loaded.
  ASSERT_TRUE(eventually([&] {
    return read_file(dump("main-window")).find("\"home-recent-word-") != std::string::npos;
  }));
  screenshot(x_->display(), "long-article-second-start");

  // And it still answers the hotkey.
  TextWindow text(x_->display(), dir_.path(), "main");
  const auto quiet = text.word("quiet");
  ASSERT_TRUE(quiet);
  const std::string elements = look_up(*quiet, headword_line("quiet"));
  EXPECT_NE(elements.find("free of noise"), std::string::npos) << elements << glimmary->output();
  close_with_escape(*glimmary);
  EXPECT_TRUE(eventually([&] { return count_rows(store()) == stored + 1; })) << glimmary->output();
}

}  // namespace
}  // namespace glimmary
