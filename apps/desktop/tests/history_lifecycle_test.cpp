// Opening the history store: private folders, waiting out another process's lock, and the removal
// of files that a save killed half-way left behind.

#include "history/lifecycle.hpp"
#include "history_fixture.hpp"

#include <gtest/gtest.h>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace glimmary::history::lifecycle {
namespace {

using namespace glimmary::history::test;
using namespace std::chrono_literals;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Waits (with a guard against a hang only) until `log` holds an event with this message.
bool wait_for_event(const gm_log::Capture& log, std::string_view message) {
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (log.count(message) == 0) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HistoryOpen, FoldersArePrivateAlsoWhenAnEarlierVersionMadeThemOpen) {
  TempDir dir;
  const auto history = dir.root() / "history";
  {
    auto opened = open_history_store(dir.root() / "settings.json", false);
    ASSERT_TRUE(opened.database) << opened.error.value_or("");
  }
  for (const auto& folder : {history, history / "capture", history / "thumbnails"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  auto reopened = open_history_store(dir.root() / "settings.json", false);
  ASSERT_TRUE(reopened.database);
  for (const auto& folder : {history, history / "capture", history / "thumbnails"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

// A second connection of another program holds store.db exclusively when the program starts: the
// open waits for it rather than giving up for the whole run, and the quit ends that wait.
TEST(HistoryOpen, ALockHeldByAnotherConnectionIsWaitedOutAndTheQuitEndsTheWait) {
  TempDir dir;
  const auto history = dir.root() / "history";
  {
    auto first = open_history_store(dir.root() / "settings.json", false);
    ASSERT_TRUE(first.database);
    ASSERT_TRUE(first.database->insert_entry(entry(1, at_second(1))));
  }
  const OpenRetry quick{.attempts = 50, .first_delay = 20ms, .max_delay = 100ms};
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit while waiting" : "lock released");
    auto holder = std::make_unique<RawDb>(history / "store.db");
    holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
    holder->exec("UPDATE history_entries SET monitor_name = monitor_name");

    gm_log::Capture log;
    velm::CancellationToken cancel;
    HistoryOpenOutcome outcome;
    std::thread opening(
        [&] { outcome = open_history_store(dir.root() / "settings.json", false, cancel, quick); });
    const bool retried =
        wait_for_event(log, "History store is locked by another process; retrying");
    if (quit)
      cancel.cancel();
    else
      holder.reset();  // the other program lets go (its transaction ends with the connection)
    opening.join();
    ASSERT_TRUE(retried);
    const auto warning = log.find("History store is locked by another process; retrying",
                                  {{"operation", "history_open"}, {"attempt", "1"}});
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, gm_log::Level::Warn);
    if (quit) {
      EXPECT_FALSE(outcome.database);
      EXPECT_EQ(outcome.error, "SQLite error: database is locked");
    } else {
      ASSERT_TRUE(outcome.database) << outcome.error.value_or("");
      EXPECT_FALSE(outcome.error);
      ASSERT_EQ(outcome.entries.size(), 1u);
      EXPECT_EQ(outcome.entries.front().id, 1u);
    }
  }
}

void age_everything(const fs::path& folder, std::chrono::seconds age) {
  const timespec then{::time(nullptr) - age.count(), 0};
  const timespec times[2] = {then, then};
  for (const auto& item : fs::directory_iterator(folder))
    ASSERT_EQ(::utimensat(AT_FDCWD, item.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename());
  return names;
}

// A save killed with SIGKILL between writing its files and storing its row leaves a screenshot
// and a temporary file that nothing names; the next open removes them once they are old enough,
// and leaves young files (a save in flight elsewhere) and files it did not make alone.
TEST(HistoryOpen, FilesOfASaveKilledHalfWayAreRemovedByTheNextOpen) {
  TempDir dir;
  const auto settings = dir.root() / "settings.json";
  const auto history = dir.root() / "history";
  { ASSERT_TRUE(open_history_store(settings, false).database); }

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (history / "thumbnails").c_str(), IN_CREATE), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = store::HistoryDatabase::open(history);
    if (!db || !(*db)->initialize_schema()) ::_exit(2);
    // Large images, so the kill lands while one is being written.
    const std::vector<std::uint8_t> big(16 * 1024 * 1024, 0x5a);
    for (std::uint64_t id = 1;; ++id) {
      auto e = entry(id, at_second(static_cast<std::int64_t>(id)));
      e.capture_webp = big;
      e.thumbnail_webp = big;
      if (!(*db)->insert_entry(e)) ::_exit(3);
    }
  }
  // The third save's thumbnail is being written: its screenshot is already there, its row not.
  int temporary_files = 0;
  alignas(inotify_event) char buffer[4096];
  while (temporary_files < 3) {
    const auto n = ::read(watch, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name).ends_with(".tmp")) ++temporary_files;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(watch);
  ASSERT_TRUE(WIFSIGNALED(status));

  RawDb raw(history / "store.db");
  const auto stored = raw.integer("SELECT COUNT(*) FROM history_entries");
  std::set<std::string> named;
  for (std::int64_t id = 1; id <= stored; ++id) named.insert(fmt::format("lookup-{}.webp", id));
  const auto orphans_in = [&](const fs::path& folder) {
    std::vector<std::string> orphans;
    for (const auto& name : names_in(folder))
      if (!named.contains(name)) orphans.push_back(name);
    return orphans;
  };
  const auto left =
      orphans_in(history / "capture").size() + orphans_in(history / "thumbnails").size();
  ASSERT_GE(left, 1u) << "the kill did not land inside a save";

  // A young file (another process's save in flight) stays, and so does a file not of ours.
  std::ofstream(history / "capture" / "notes.txt") << "mine";
  age_everything(history / "capture", 1h);
  age_everything(history / "thumbnails", 1h);
  std::ofstream(history / "capture" / "lookup-999.webp") << "in flight";

  gm_log::Capture log;
  auto reopened = open_history_store(settings, false);
  ASSERT_TRUE(reopened.database);
  EXPECT_EQ(static_cast<std::int64_t>(reopened.entries.size()), stored);
  for (const auto& e : reopened.entries) {
    EXPECT_TRUE(fs::exists(e.capture_path)) << e.filename;
    EXPECT_TRUE(fs::exists(e.thumbnail_path)) << e.filename;
  }
  EXPECT_EQ(orphans_in(history / "capture"),
            (std::vector<std::string>{"lookup-999.webp", "notes.txt"}));
  EXPECT_TRUE(orphans_in(history / "thumbnails").empty());
  EXPECT_TRUE(log.find("Removed orphaned history files", {{"operation", "history_orphan_sweep"},
                                                          {"file_count", std::to_string(left)}}));
}

}  // namespace
}  // namespace glimmary::history::lifecycle
