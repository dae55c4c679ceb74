#pragma once

// Deterministic driving of an App in tests.
//
// TestDispatcher: the main queue runs only when the test says so, on the test's thread, and the
// clock is fake: it starts at an arbitrary instant and moves only through advance_clock.
//  - run_until_parked(): runs main-thread jobs (and timers already due) until nothing is left to
//    do: the main queue is empty and every background or blocking job has either ended or is
//    parked in a velm wait (a channel receive or blocking send, AsyncMutex::lock_blocking,
//    CancellationToken::wait_blocking). Background jobs run on real threads; the dispatcher waits
//    for them, so a test never sleeps. A job blocked in anything else (a socket, a sleep) counts
//    as busy and is waited for.
//  - advance_clock(d): moves the clock forward by d, firing every timer that falls due on the
//    way in deadline order (ties in the order they were started), each with the clock set to its
//    own deadline, and running until parked after each.
//
//   velm::TestApp t;
//   auto store = t.app.create<MyStore>(...);
//   t.app.update(store, [](MyStore& s, auto& cx) { s.start(cx); });
//   t.dispatcher->run_until_parked();
//   t.dispatcher->advance_clock(std::chrono::seconds(90));

#include "velm/app.hpp"
#include "velm/dispatcher.hpp"
#include "velm/platform.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velm {

class TestDispatcher final : public Dispatcher {
 public:
  TestDispatcher();
  ~TestDispatcher() override;

  void post(Job job) override;
  TimerId post_after(Duration after, Job job) override;
  void cancel_timer(TimerId id) override;
  Clock clock() const override;
  void stop() override { stopped_ = true; }

  void run_until_parked();
  void advance_clock(Duration by);
  // Whether App::quit has finished (the main loop would have ended).
  bool stopped() const { return stopped_; }
  std::size_t pending_timers() const { return timers_.size(); }

 private:
  struct FakeClock;
  bool run_one_main_job();
  bool fire_one_due_timer();

  std::shared_ptr<FakeClock> clock_;
  std::deque<Job> main_queue_;  // guarded by activity().mutex()
  std::map<std::pair<Instant, TimerId>, Job> timers_;
  std::map<TimerId, Instant> timer_deadlines_;
  TimerId next_timer_ = 1;
  bool stopped_ = false;
};

// Records what the application asked of the desktop.
class TestPlatform final : public Platform {
 public:
  bool open_url(std::string_view url) override;
  void hide() override { ++hide_count; }
  void activate(bool) override { ++activate_count; }
  void write_clipboard(std::string_view text) override { clipboard = std::string(text); }
  std::optional<std::string> read_clipboard() override { return clipboard; }

  std::vector<std::string> opened_urls;
  bool can_open_urls = true;  // false: a desktop with no browser
  int hide_count = 0;
  int activate_count = 0;
  std::optional<std::string> clipboard;
};

// An App on a TestDispatcher with a TestPlatform.
struct TestApp {
  TestApp()
      : dispatcher(std::make_shared<TestDispatcher>()),
        platform(new TestPlatform),
        app(dispatcher, std::unique_ptr<Platform>(platform)) {}
  std::shared_ptr<TestDispatcher> dispatcher;
  TestPlatform* platform;  // owned by app
  App app;
};

}  // namespace velm
