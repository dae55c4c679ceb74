#include "settings/state.hpp"
#include "settings/store.hpp"

#include "gm-log/log.hpp"

#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace glimmary::settings::store {

struct SettingsStoreTestAccess {
  static void end_watcher(SettingsStore& s) { s.save_results_task_.reset(); }
  static void set_pending(SettingsStore& s, std::optional<std::uint64_t> g) {
    s.pending_generation_ = g;
  }
};

namespace {

namespace fs = std::filesystem;
using velm::Context;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds each write of the worker until the test lets it through. The worker waits in a channel
// receive, so run_until_parked returns while a write is held.
struct WriteGate {
  explicit WriteGate(
      std::pair<velm::Sender<int>, velm::Receiver<int>> channel = velm::unbounded<int>())
      : open(std::move(channel.first)),
        wait(std::make_shared<velm::Receiver<int>>(std::move(channel.second))) {}
  SettingsWriter writer() const {
    return [wait = wait](const fs::path& path, const AppSettings& settings) {
      wait->recv_blocking();
      return write_settings_file(path, settings);
    };
  }
  void let_through(int writes) {
    for (int i = 0; i < writes; ++i) (void)open.send(i);
  }
  velm::Sender<int> open;
  std::shared_ptr<velm::Receiver<int>> wait;
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() {
    std::string pattern = (fs::temp_directory_path() / "settings-store-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    path_ = root_ / "data" / "settings.json";
  }
  ~SettingsStoreTest() override {
    store_.reset();
    t_.dispatcher->run_until_parked();
    fs::remove_all(root_);
  }

  void load() {
    store_ = SettingsStore::load(path_, t_.app);
    observed_ = t_.app.observe(*store_, [this](velm::App&) { ++notified_; });
  }
  template <class F>
  void with_store(F&& f) {
    t_.app.update(*store_, [&](SettingsStore& s, Context<SettingsStore>&) { f(s); });
  }
  const SettingsStore& store() const { return t_.app.read(*store_); }

  void start(SettingsWriter writer = write_settings_file) {
    t_.app.update(*store_, [&](SettingsStore& s, Context<SettingsStore>& cx) {
      s.start_save_worker(cx, writer);
    });
  }
  template <class F>
  bool command(F&& f) {
    return t_.app.update(*store_, [&](SettingsStore& s, Context<SettingsStore>& cx) {
      return s.apply_command(cx, f);
    });
  }
  // A change of the dark theme, through the usual command path.
  bool set_dark_theme(const std::string& name) {
    return command([&](SettingsStore& s) {
      AppSettings changed = s.settings();
      changed.dark_theme = name;
      return state::save_changed(s, std::move(changed), fmt::format("Saved dark theme {}.", name));
    });
  }
  void set_selection(std::vector<std::string> ids) {
    command([&](SettingsStore& s) {
      AppSettings changed = s.settings();
      changed.selected_dictionary_ids = std::move(ids);
      return state::save_changed(s, std::move(changed), "Selection set.");
    });
  }
  void settle() { t_.dispatcher->run_until_parked(); }
  AppSettings on_disk() const {
    auto parsed = parse_settings(read_file(path_));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(AppSettings{});
  }

  velm::TestApp t_;
  fs::path root_;
  fs::path path_;
  std::optional<velm::Entity<SettingsStore>> store_;
  velm::Subscription observed_;
  int notified_ = 0;
  gm_log::Capture capture_;
};

TEST_F(SettingsStoreTest, GenerationsAndConfirmedSaves) {
  load();
  EXPECT_EQ(store().next_generation(), 1u);
  EXPECT_FALSE(store().pending_generation().has_value());
  start();

  ASSERT_TRUE(set_dark_theme("Tokyo Night"));
  EXPECT_EQ(store().pending_generation(), 1u);
  EXPECT_EQ(store().next_generation(), 2u);
  // In force at once, before the write.
  EXPECT_EQ(store().settings().dark_theme, "Tokyo Night");
  EXPECT_TRUE(capture_
                  .find("Settings save enqueued", {{"operation", "settings_save"},
                                                   {"generation", "1"},
                                                   {"hotkey", "Shift+Alt+S"},
                                                   {"appearance", "System"},
                                                   {"source_language", "en"},
                                                   {"target_language", "en"}})
                  .has_value());
  const auto applied =
      capture_.find("Settings command applied", {{"operation", "settings_apply"},
                                                 {"result", "saved"},
                                                 {"user_event", "Saved dark theme Tokyo Night."}});
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->target, "glimmary_desktop::settings::store");
  EXPECT_EQ(notified_, 1);

  settle();
  EXPECT_TRUE(capture_
                  .find("Settings write finished", {{"operation", "settings_save_worker"},
                                                    {"path", path_.string()},
                                                    {"generation", "1"},
                                                    {"coalesced_requests", "0"}})
                  .has_value());
  EXPECT_TRUE(capture_.find("Settings save confirmed", {{"generation", "1"}}).has_value());
  EXPECT_FALSE(store().pending_generation().has_value());
  EXPECT_EQ(on_disk().dark_theme, "Tokyo Night");
  EXPECT_EQ(notified_, 2);

  ASSERT_TRUE(set_dark_theme("Nord"));
  EXPECT_EQ(store().pending_generation(), 2u);
  settle();
  EXPECT_TRUE(capture_.find("Settings save confirmed", {{"generation", "2"}}).has_value());
  EXPECT_EQ(on_disk().dark_theme, "Nord");
  EXPECT_EQ(store().next_generation(), 3u);
}

TEST_F(SettingsStoreTest, QueuedSavesAreNormalised) {
  load();
  start();
  command([](SettingsStore& s) {
    AppSettings changed = s.settings();
    changed.source_language = "xx";
    changed.force_click_enabled = true;
    changed.selected_dictionary_ids = {" a ", "a", ""};
    return state::save_changed(s, std::move(changed), "Changed.");
  });
  EXPECT_EQ(store().settings().source_language, "en");
  EXPECT_FALSE(store().settings().force_click_enabled);
  EXPECT_EQ(store().settings().selected_dictionary_ids, std::vector<std::string>{"a"});
  settle();
  EXPECT_EQ(on_disk(), store().settings());
}

TEST(SettingsGenerations, SaturateAtTheLargestValue) {
  std::uint64_t next = 1;
  EXPECT_EQ(state::take_generation(next), 1u);
  EXPECT_EQ(next, 2u);
  next = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(state::take_generation(next), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(next, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(SettingsStoreTest, ResultsOfOlderSavesAreIgnored) {
  load();
  const auto apply = [&](SettingsSaveResult result) {
    t_.app.update(*store_, [&](SettingsStore& s, Context<SettingsStore>& cx) {
      s.apply_save_result(std::move(result), cx);
    });
  };
  // Nothing pending.
  apply({7, {}});
  EXPECT_TRUE(capture_
                  .find("Ignored stale settings save result",
                        {{"generation", "7"}, {"current_generation", "none"}})
                  .has_value());
  // Waiting for 2: a failure of 1 changes nothing.
  with_store([](SettingsStore& s) { SettingsStoreTestAccess::set_pending(s, 2); });
  apply({1, std::unexpected(std::string("failed to write x: y"))});
  EXPECT_TRUE(
      capture_
          .find("Ignored stale settings save result",
                {{"operation", "settings_save"}, {"generation", "1"}, {"current_generation", "2"}})
          .has_value());
  EXPECT_EQ(store().pending_generation(), 2u);
  EXPECT_FALSE(store().last_save_error().has_value());
  EXPECT_EQ(notified_, 0);
  apply({2, {}});
  EXPECT_FALSE(store().pending_generation().has_value());
  EXPECT_EQ(notified_, 1);
}

TEST_F(SettingsStoreTest, SaveQueuedDuringAWriteOvertakesIt) {
  load();
  WriteGate gate;
  start(gate.writer());
  set_dark_theme("One");
  settle();  // the worker now holds generation 1 in its write
  set_dark_theme("Two");
  gate.let_through(2);
  settle();
  EXPECT_TRUE(capture_
                  .find("Ignored stale settings save result",
                        {{"generation", "1"}, {"current_generation", "2"}})
                  .has_value());
  EXPECT_TRUE(capture_.find("Settings save confirmed", {{"generation", "2"}}).has_value());
  EXPECT_EQ(capture_.count("Settings save confirmed"), 1u);
  EXPECT_EQ(on_disk().dark_theme, "Two");
}

TEST_F(SettingsStoreTest, FiveChangesDuringAWriteCostOneMoreWrite) {
  load();
  WriteGate gate;
  start(gate.writer());
  set_dark_theme("First");
  settle();
  for (int i = 1; i <= 5; ++i) set_dark_theme(fmt::format("Change {}", i));
  gate.let_through(2);
  settle();
  EXPECT_EQ(capture_.count("Settings write finished"), 2u);
  EXPECT_TRUE(
      capture_.find("Settings write finished", {{"generation", "6"}, {"coalesced_requests", "4"}})
          .has_value());
  EXPECT_TRUE(capture_
                  .find("Ignored stale settings save result",
                        {{"generation", "1"}, {"current_generation", "6"}})
                  .has_value());
  EXPECT_TRUE(capture_.find("Settings save confirmed", {{"generation", "6"}}).has_value());
  EXPECT_EQ(on_disk().dark_theme, "Change 5");
}

TEST_F(SettingsStoreTest, ChangesQueuedBeforeTheStartAreWrittenOnce) {
  load();
  for (int i = 1; i <= 5; ++i) set_dark_theme(fmt::format("Change {}", i));
  settle();
  EXPECT_EQ(capture_.count("Settings write finished"), 0u);
  start();
  settle();
  EXPECT_EQ(capture_.count("Settings write finished"), 1u);
  EXPECT_TRUE(
      capture_.find("Settings write finished", {{"generation", "5"}, {"coalesced_requests", "4"}})
          .has_value());
  EXPECT_EQ(on_disk().dark_theme, "Change 5");
}

TEST_F(SettingsStoreTest, StoppedWorkerFailsEveryLaterChange) {
  load();
  start();
  settle();
  with_store([](SettingsStore& s) { SettingsStoreTestAccess::end_watcher(s); });
  set_dark_theme("Delivered nowhere");
  settle();
  EXPECT_TRUE(capture_
                  .find("Settings save result receiver disconnected",
                        {{"operation", "settings_save_worker"}})
                  .has_value());
  EXPECT_TRUE(
      capture_.find("Settings save worker stopped", {{"path", path_.string()}}).has_value());

  const int before = notified_;
  const AppSettings kept = store().settings();
  EXPECT_FALSE(set_dark_theme("Too late"));
  const std::string error = "settings save worker is unavailable: sending on a closed channel";
  EXPECT_TRUE(capture_
                  .find("Settings save enqueue failed",
                        {{"operation", "settings_save"}, {"generation", "2"}, {"error", error}})
                  .has_value());
  EXPECT_TRUE(
      capture_
          .find("Settings command failed", {{"operation", "settings_apply"},
                                            {"error", error},
                                            {"user_event", "Failed to save settings: " + error}})
          .has_value());
  EXPECT_EQ(store().settings(), kept);
  EXPECT_EQ(store().last_save_error(), error);
  EXPECT_EQ(store().pending_generation(), 2u);
  EXPECT_EQ(store().next_generation(), 3u);
  EXPECT_EQ(notified_, before + 1);
}

TEST_F(SettingsStoreTest, FailedWriteIsShownUntilTheNextChange) {
  load();
  start();
  // A folder in the settings file's place, so the write fails.
  const fs::path blocker = path_;
  fs::remove(blocker);
  fs::create_directories(blocker / "inside");
  set_dark_theme("Unsaved");
  settle();
  const std::string error = fmt::format("failed to write {}: Is a directory", blocker.string());
  EXPECT_TRUE(
      capture_.find("Settings write failed", {{"generation", "1"}, {"error", error}}).has_value());
  EXPECT_TRUE(
      capture_
          .find("Settings save failed", {{"generation", "1"},
                                         {"error", error},
                                         {"user_event", "Failed to save settings: " + error}})
          .has_value());
  EXPECT_EQ(store().last_save_error(), error);
  EXPECT_EQ(store().settings().dark_theme, "Unsaved");  // not undone

  fs::remove_all(blocker);
  set_dark_theme("Saved");
  EXPECT_FALSE(store().last_save_error().has_value());  // cleared when queued
  settle();
  EXPECT_FALSE(store().last_save_error().has_value());
  EXPECT_EQ(on_disk().dark_theme, "Saved");
}

TEST_F(SettingsStoreTest, StartingTwiceStartsOneWorker) {
  load();
  EXPECT_FALSE(store().save_worker_started());
  start();
  start();
  EXPECT_TRUE(store().save_worker_started());
  EXPECT_EQ(capture_.count("Settings save worker starting"), 1u);
  EXPECT_TRUE(capture_
                  .find("Settings save worker starting",
                        {{"operation", "settings_save_worker"}, {"path", path_.string()}})
                  .has_value());
}

TEST_F(SettingsStoreTest, DroppingTheStoreWritesWhatIsQueuedThenStops) {
  load();
  WriteGate gate;
  start(gate.writer());
  set_dark_theme("Last words");
  settle();
  store_.reset();
  observed_.reset();
  gate.let_through(1);
  settle();
  EXPECT_EQ(on_disk().dark_theme, "Last words");
  EXPECT_EQ(capture_.count("Settings save worker stopped"), 1u);
  EXPECT_EQ(capture_.count("Settings save confirmed"), 0u);
}

TEST_F(SettingsStoreTest, ReconcileDropsIdsThatAreNotInstalled) {
  struct Case {
    std::string name;
    std::vector<std::string> selected;
    std::vector<std::string> installed;
    std::vector<std::string> expected;
    std::optional<std::string> text;  // nothing: unchanged
  };
  const std::vector<Case> cases = {
      {"one missing",
       {"a", "b", "c"},
       {"c", "a"},
       {"a", "c"},
       "Removed unavailable offline dictionaries from lookup: b."},
      {"none installed",
       {"a", "b"},
       {},
       {},
       "Removed unavailable offline dictionaries from lookup: a, b."},
      {"case matters",
       {"A"},
       {"a"},
       {},
       "Removed unavailable offline dictionaries from lookup: A."},
      {"all installed", {"a", "b"}, {"b", "a", "z"}, {"a", "b"}, std::nullopt},
      {"empty selection", {}, {"a"}, {}, std::nullopt},
  };
  load();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_selection(c.selected);
    settle();
    capture_.clear();
    const int before = notified_;
    const bool saved =
        command([&](SettingsStore& s) { return s.reconcile_dictionary_selection(c.installed); });
    EXPECT_EQ(saved, c.text.has_value());
    EXPECT_EQ(store().settings().selected_dictionary_ids, c.expected);
    if (c.text) {
      EXPECT_TRUE(capture_.find("Settings command applied", {{"user_event", *c.text}}).has_value());
      EXPECT_EQ(notified_, before + 1);
    } else {
      EXPECT_TRUE(capture_.events().empty());
      EXPECT_EQ(notified_, before);
    }
    settle();
    EXPECT_EQ(on_disk().selected_dictionary_ids, c.expected);
  }
}

TEST_F(SettingsStoreTest, MoveSelectedDictionary) {
  struct Case {
    std::string id;
    std::size_t target;
    std::vector<std::string> expected;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"c", 0, {"c", "a", "b"}, true},  {"a", 7, {"b", "c", "a"}, true},
      {"a", 2, {"b", "c", "a"}, true},  {"b", 1, {"a", "b", "c"}, false},
      {"x", 0, {"a", "b", "c"}, false}, {"B", 0, {"a", "b", "c"}, false},
  };
  load();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", c.id, c.target));
    set_selection({"a", "b", "c"});
    settle();
    capture_.clear();
    const bool saved = command(
        [&](SettingsStore& s) { return state::move_selected_dictionary(s, c.id, c.target); });
    EXPECT_EQ(saved, c.changed);
    EXPECT_EQ(store().settings().selected_dictionary_ids, c.expected);
    if (c.changed) {
      EXPECT_TRUE(capture_
                      .find("Settings command applied",
                            {{"user_event", fmt::format("Reordered offline dictionary {}.", c.id)}})
                      .has_value());
    } else {
      EXPECT_TRUE(capture_.events().empty());
    }
  }
}

TEST_F(SettingsStoreTest, LastSaveErrorNotifiesOnlyOnChange) {
  load();
  const auto set = [&](std::string text) {
    t_.app.update(*store_, [&](SettingsStore& s, Context<SettingsStore>& cx) {
      s.set_last_save_error(std::move(text), cx);
    });
  };
  set("Failed to preview theme: x");
  set("Failed to preview theme: x");
  EXPECT_EQ(notified_, 1);
  set("Failed to preview theme: y");
  EXPECT_EQ(notified_, 2);
  EXPECT_EQ(store().last_save_error(), "Failed to preview theme: y");
}

TEST_F(SettingsStoreTest, DamagedFileIsKeptAsideBeforeTheFirstSave) {
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << "{\"hotkey\": oops";
  load();
  ASSERT_TRUE(store().load_error().has_value());
  EXPECT_EQ(store().load_error()->rfind("failed to parse " + path_.string() + ": ", 0), 0u);
  EXPECT_EQ(store().settings(), AppSettings::defaults());
  start();
  settle();
  EXPECT_EQ(read_file(path_), "{\"hotkey\": oops");  // nothing written without a change

  set_dark_theme("Changed after a failed load");
  settle();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    if (entry.path().filename().string().starts_with("settings.json.invalid-")) {
      kept.push_back(entry.path());
    }
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "{\"hotkey\": oops");
  EXPECT_EQ(on_disk().dark_theme, "Changed after a failed load");
  EXPECT_TRUE(capture_.find("Kept the damaged settings file aside", {{"path", path_.string()}})
                  .has_value());
  EXPECT_TRUE(store().load_error().has_value());  // start-up stays blocked until a restart

  // Only the damaged file is kept: later saves replace the file as usual.
  set_dark_theme("Again");
  settle();
  EXPECT_EQ(capture_.count("Kept the damaged settings file aside"), 1u);
  EXPECT_EQ(on_disk().dark_theme, "Again");
}

TEST_F(SettingsStoreTest, QuitWritesAChangeQueuedBeforeTheWorkerStarted) {
  load();
  set_dark_theme("Before quit");
  t_.app.quit();
  settle();
  EXPECT_TRUE(t_.dispatcher->stopped());
  EXPECT_EQ(on_disk().dark_theme, "Before quit");
}

}  // namespace
}  // namespace glimmary::settings::store
