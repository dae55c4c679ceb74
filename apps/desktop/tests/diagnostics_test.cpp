/*
 * Checks how a logging filter is chosen from environment variables and what the tracing setup then
 * sends to its log file, its event feed and a capture. The environment is passed in as a lookup
 * function over a map, so the choice can be tested without touching the variables of the process.
 * Filter choice and the feed run as plain calls in the test process. The two initialisation tests
 * work in a child that reports through its exit code, 0 when its checks held and 3 when one
 * failed; after the first of them the parent reads the log file the child left on disk.
 */
#include "debug/diagnostics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace diagnostics = glimmary::debug::diagnostics;
namespace fs = std::filesystem;
using gm_log::Level;

// The map moves into the returned closure, so the lookup stays valid after the caller's temporary
// is gone. A name that is not in the map gives nullopt and a name set to "" gives an empty string,
// which keeps unset and empty apart.
diagnostics::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Diagnostics, FilterPrecedence) {
  const std::string standard(gm_log::kStandardFilterVariable);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string text;
    std::string source;
    bool rejected;
  };
  // A blank or non-UTF-8 program variable counts as unset and falls through to the standard one
  // without a rejection. A value that does not parse ends the search instead: "x=loud" gives the
  // default filter although the standard variable holds a usable one.
  const std::vector<Case> cases = {
      {"neither", {}, std::string(diagnostics::kDefaultFilter), "Default", false},
      {"program",
       {{"GLIMMARY_VELM_LOG", "info"}, {standard, "error"}},
       "info",
       "GLIMMARY_VELM_LOG",
       false},
      {"program blank",
       {{"GLIMMARY_VELM_LOG", "   "}, {standard, "error"}},
       "error",
       standard,
       false},
      {"program empty",
       {{"GLIMMARY_VELM_LOG", ""}},
       std::string(diagnostics::kDefaultFilter),
       "Default",
       false},
      {"program not utf-8",
       {{"GLIMMARY_VELM_LOG", "\xff"}, {standard, "warn"}},
       "warn",
       standard,
       false},
      {"program unparsable, standard valid",
       {{"GLIMMARY_VELM_LOG", "x=loud"}, {standard, "glimmary_desktop=trace"}},
       std::string(diagnostics::kDefaultFilter),
       "Default",
       true},
      {"standard unparsable",
       {{standard, "a b"}},
       std::string(diagnostics::kDefaultFilter),
       "Default",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = diagnostics::choose_filter(env_of(c.env));
    EXPECT_EQ(chosen.text, c.text);
    EXPECT_EQ(chosen.source, c.source);
    EXPECT_EQ(chosen.rejected.has_value(), c.rejected);
  }
  // The table looks only at whether there is a rejection; this checks what it holds, with the
  // value kept exactly as it was set.
  auto rejected = diagnostics::choose_filter(env_of({{"GLIMMARY_VELM_LOG", "x=loud"}})).rejected;
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->env, "GLIMMARY_VELM_LOG");
  EXPECT_EQ(rejected->value, "x=loud");
  EXPECT_EQ(rejected->error, "invalid filter directive `x=loud`: unknown level `loud`");
}

TEST(Diagnostics, DefaultFilterKeepsProgramDebugAndDropsOthers) {
  auto chosen = diagnostics::choose_filter(env_of({}));
  EXPECT_TRUE(chosen.filter.enabled(Level::Debug, "glimmary_desktop::lookup::flow"));
  EXPECT_FALSE(chosen.filter.enabled(Level::Info, "velm::app"));
  EXPECT_FALSE(chosen.filter.enabled(Level::Warn, "velm::window::a11y"));
  EXPECT_FALSE(chosen.filter.enabled(Level::Error, "some_library"));
  // A bare level replaces the default filter altogether: "info" lets in libraries the default
  // drops and takes debug output away from the program itself.
  auto bare = diagnostics::choose_filter(env_of({{"GLIMMARY_VELM_LOG", "info"}}));
  EXPECT_TRUE(bare.filter.enabled(Level::Info, "some_library"));
  EXPECT_FALSE(bare.filter.enabled(Level::Debug, "glimmary_desktop"));
}

TEST(DebugEventFeed, KeepsTheLast32) {
  diagnostics::DebugEventFeed feed;
  EXPECT_EQ(feed.latest(), "No events yet.");
  // Goes one past the 32 of the test name, so the newest text is read after the feed has been
  // overfilled.
  for (int i = 1; i <= 33; ++i) feed.push("event " + std::to_string(i));
  EXPECT_EQ(feed.latest(), "event 33");
}

// A file that cannot be opened reads as an empty string, so a check that text is absent means
// something only beside one that finds expected text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps parallel runs apart. Ids are reused, so an old folder is cleared first; a
// log file left in it would upset the count of files.
fs::path temp_dir(const char* name) {
  auto dir = fs::temp_directory_path() / fmt::format("diagnostics-test-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// init_tracing installs a process-wide subscriber once, so each case runs in a child process.
TEST(DiagnosticsDeathTest, InitWritesFileFeedsUserEventsAndFilters) {
  // The fast style forks and runs the statement at once. A style that starts the program again
  // would call temp_dir under another process id, and the parent would look in the wrong folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path dir = temp_dir("init");
  EXPECT_EXIT(
      {
        gm_log::Capture capture;
        auto feed = diagnostics::init_tracing(
            dir / "logs",
            env_of({{"GLIMMARY_VELM_LOG", "glimmary_desktop=info"}, {"NO_COLOR", "1"}}));
        bool ok = capture
                      .find("Desktop VELM tracing initialized",
                            {{"source", "GLIMMARY_VELM_LOG"},
                             {"filter", "glimmary_desktop=info"},
                             {"log_file_prefix", "glimmary-desktop.log"}})
                      .has_value();
        gm_log::info("glimmary_desktop::test", "Reset done",
                     {{"user_event", "App data was reset."}});
        gm_log::info("glimmary_desktop::test", "Flag", {{"user_event", true}});
        gm_log::debug("glimmary_desktop::test", "Filtered", {{"user_event", "hidden"}});
        ok = ok && feed->latest() == "true";
        // A second install does nothing and logs nothing.
        capture.clear();
        auto second = diagnostics::init_tracing(dir / "other", env_of({}));
        ok = ok && capture.events().empty() && second != feed;
        diagnostics::shutdown_tracing();
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("glimmary-desktop.log.20"));
  const std::string text = read_all(files[0]);
  EXPECT_NE(text.find("INFO glimmary_desktop::test: Reset done user_event=\"App data was reset.\""),
            std::string::npos);
  // The debug event is below the child's glimmary_desktop=info filter. The feed skipped it as
  // well, since the child saw "true" stay the latest entry.
  EXPECT_EQ(text.find("Filtered"), std::string::npos);
  // These two characters open an ANSI colour sequence; the child ran with NO_COLOR set.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
  fs::remove_all(dir);
}

TEST(DiagnosticsDeathTest, LogsFolderThatIsAFileKeepsConsoleLogging) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path dir = temp_dir("file");
  // An ordinary file in the folder's place makes creating the folder fail for every user, which
  // removed permissions would not do for the super-user.
  std::ofstream(dir / "logs") << "not a folder";
  EXPECT_EXIT(
      {
        gm_log::Capture capture;
        diagnostics::init_tracing(dir / "logs",
                                  env_of({{"GLIMMARY_VELM_LOG", "nope=loud"},
                                          {std::string(gm_log::kStandardFilterVariable), "info"}}));
        auto init = capture.find("Desktop VELM tracing initialized", {{"source", "Default"}});
        auto unavailable = capture.find("Desktop VELM file logging unavailable",
                                        {{"operation", "diagnostics_file_log_init"}});
        auto ignored =
            capture.find("Ignoring invalid tracing filter override",
                         {{"env", "GLIMMARY_VELM_LOG"},
                          {"value", "nope=loud"},
                          {"fallback_filter", std::string(diagnostics::kDefaultFilter)}});
        bool ok = init && !init->field("log_dir") && unavailable && ignored &&
                  unavailable->text("error")->starts_with("failed to create " +
                                                          (dir / "logs").string() + ": ");
        // The warning comes after the initialised event.
        auto events = capture.events();
        ok = ok && events.size() >= 3 && events[0].message == "Desktop VELM tracing initialized";
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace
