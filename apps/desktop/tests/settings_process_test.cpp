// The settings file across the end of a process: a change made just before quitting is on disk
// once the process has gone, and a process killed in the middle of saving never leaves a partial
// or empty file.

#include "settings/file.hpp"
#include "settings/state.hpp"
#include "settings/store.hpp"

#include <velm/app.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glimmary::settings::store {
namespace {

namespace fs = std::filesystem;

// A main loop on a real clock, as the desktop's: it ends when App::quit has finished and does not
// wait for background work, so nothing is written unless quitting waited for it.
class LoopDispatcher final : public velm::Dispatcher {
 public:
  ~LoopDispatcher() override { shutdown_pools(); }

  void post(velm::Job job) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  velm::TimerId post_after(velm::Duration after, velm::Job job) override {
    std::lock_guard lock(mutex_);
    const velm::TimerId id = next_timer_++;
    timers_.emplace(std::pair{std::chrono::steady_clock::now() + after, id}, std::move(job));
    return id;
  }
  void cancel_timer(velm::TimerId id) override {
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [id](const auto& timer) { return timer.first.second == id; });
  }
  velm::Clock clock() const override { return velm::Clock(std::make_shared<SteadySource>()); }
  void stop() override { stopped_ = true; }

  void run() {
    while (!stopped_) {
      velm::Job job;
      {
        std::unique_lock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!timers_.empty() && timers_.begin()->first.first <= now) {
          job = std::move(timers_.begin()->second);
          timers_.erase(timers_.begin());
        } else if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
        } else if (!timers_.empty()) {
          wake_.wait_until(lock, timers_.begin()->first.first);
          continue;
        } else {
          wake_.wait(lock);
          continue;
        }
      }
      job();
    }
  }

 private:
  struct SteadySource final : velm::Clock::Source {
    velm::Instant now() const override { return std::chrono::steady_clock::now(); }
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<velm::Job> queue_;
  std::map<std::pair<velm::Instant, velm::TimerId>, velm::Job> timers_;
  velm::TimerId next_timer_ = 1;
  bool stopped_ = false;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool set_dark_theme(velm::App& app, const velm::Entity<SettingsStore>& store,
                    const std::string& name) {
  return app.update(store, [&](SettingsStore& s, velm::Context<SettingsStore>& cx) {
    return s.apply_command(cx, [&](SettingsStore& s) {
      AppSettings changed = s.settings();
      changed.dark_theme = name;
      return state::save_changed(s, std::move(changed), "Saved dark theme.");
    });
  });
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "settings-process-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

int wait_for_exit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(SettingsProcess, ChangeFollowedAtOnceByQuitIsOnDisk) {
  TempDir dir;
  const fs::path path = dir.root() / "settings.json";
  for (const bool worker_started : {true, false}) {
    SCOPED_TRACE(worker_started ? "worker running" : "worker not started yet");
    fs::remove(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto dispatcher = std::make_shared<LoopDispatcher>();
      velm::App app(dispatcher);
      auto store = SettingsStore::load(path, app);
      if (worker_started) {
        app.update(store, [](SettingsStore& s, velm::Context<SettingsStore>& cx) {
          s.start_save_worker(cx);
        });
      }
      set_dark_theme(app, store, "Chosen just before quitting");
      app.quit();
      dispatcher->run();
      // The process ends as soon as its main loop does: nothing is joined or flushed here.
      ::_exit(0);
    }
    const int status = wait_for_exit(child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto saved = parse_settings(read_file(path));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(saved->dark_theme, "Chosen just before quitting");
  }
}

// The steps of one save as the folder shows them: the temporary file is created, then written
// and closed, then renamed over the settings file.
enum class SaveStep : std::uint32_t {
  Created = IN_CREATE,
  Written = IN_CLOSE_WRITE,
  Renamed = IN_MOVED_TO,
};

bool is_temporary(std::string_view name) {
  return name.starts_with("settings.json.") && name.ends_with(".tmp") && name.size() == 24;
}

// Blocks until the folder watched by `watch` shows `step` of a save; false after a hang guard.
bool wait_for_step(int watch, SaveStep step) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) return false;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string_view name = event->len > 0 ? event->name : "";
      if ((event->mask & static_cast<std::uint32_t>(step)) == 0) continue;
      if (step == SaveStep::Renamed ? name == "settings.json" : is_temporary(name)) return true;
    }
  }
}

// The writer's temporary files in the folder: regular files of its name pattern.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (is_temporary(name) && fs::is_regular_file(fs::symlink_status(entry.path())))
      names.push_back(name);
  }
  return names;
}

// A process killed (SIGKILL) at each step of a save: the settings file is always a whole one,
// and the next start removes the temporary file the kill left, and nothing that is not its own.
TEST(SettingsProcess, KillDuringSavesNeverLeavesABrokenFile) {
  TempDir dir;
  const fs::path folder = dir.root() / "data";
  const fs::path path = folder / "settings.json";
  fs::create_directories(folder);
  // Not the writer's own, though two have its name pattern: a link (to a file outside), a folder,
  // a name one letter short and another file's temporary; all of them stay.
  const fs::path outside = dir.root() / "outside.txt";
  std::ofstream(outside) << "not ours";
  fs::create_symlink(outside, folder / "settings.json.linked.tmp");
  std::ofstream(folder / "settings.json.short.tmp") << "x";
  std::ofstream(folder / "notes.json.abcdef.tmp") << "x";
  fs::create_directory(folder / "settings.json.folder.tmp");
  const std::vector<std::string> kept = {"notes.json.abcdef.tmp", "settings.json.folder.tmp",
                                         "settings.json.linked.tmp", "settings.json.short.tmp"};

  int left_behind = 0;
  for (int round = 0; round < 30; ++round) {
    const SaveStep step = std::array{SaveStep::Created, SaveStep::Written,
                                     SaveStep::Renamed}[static_cast<std::size_t>(round % 3)];
    SCOPED_TRACE(fmt::format("round {}, step {}", round, static_cast<std::uint32_t>(step)));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO),
              0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      velm::TestApp t;
      auto store = SettingsStore::load(path, t.app);
      t.app.update(store, [](SettingsStore& s, velm::Context<SettingsStore>& cx) {
        s.start_save_worker(cx);
      });
      for (std::uint64_t n = 0;; ++n) {
        // Names of changing length, so a partly written file could not pass for a whole one.
        set_dark_theme(t.app, store, fmt::format("Theme {} {}", n, std::string(n % 97, 'x')));
        t.dispatcher->run_until_parked();
      }
    }
    // Two saves in (the first start's load saves the defaults): the kill lands in a save of a
    // change, with a change on disk.
    const bool seen = wait_for_step(watch, SaveStep::Renamed) &&
                      wait_for_step(watch, SaveStep::Renamed) && wait_for_step(watch, step);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const int status = wait_for_exit(child);
    ::close(watch);
    ASSERT_TRUE(seen) << "the child never saved";
    ASSERT_TRUE(WIFSIGNALED(status));
    left_behind += temporaries(folder).empty() ? 0 : 1;

    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty());
    const auto saved = parse_settings(text);
    ASSERT_TRUE(saved.has_value()) << saved.error().display() << "\n" << text;
    EXPECT_TRUE(saved->dark_theme.starts_with("Theme ")) << saved->dark_theme;
    // Reloading as the next start would: no load error, no temporary file of the writer's left.
    const LoadedSettings reloaded = load_settings_file(path);
    EXPECT_FALSE(reloaded.load_error.has_value()) << *reloaded.load_error;
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
    for (const auto& name : kept)
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name))) << name;
  }
  EXPECT_EQ(read_file(outside), "not ours");
  // The kills in a save's middle did leave temporary files for the reload to remove.
  EXPECT_GT(left_behind, 0);
}

}  // namespace
}  // namespace glimmary::settings::store
