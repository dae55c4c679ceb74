#include "velm/app.hpp"
#include "velm/testing.hpp"

#include "gm-log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Task, DroppedTaskNeverRunsItsContinuation) {
  velm::TestApp t;
  int continued = 0;
  // A future waiting on a timer, and one waiting on an off-main job.
  auto timed = t.app.spawn([&]() -> velm::Future<void> {
    co_await t.app.timer(1s);
    ++continued;
  });
  auto [gate_tx, gate_rx] = velm::unbounded<int>();
  auto job = t.app.background_spawn(
      [rx = std::move(gate_rx)]() mutable { return rx.recv_blocking().value_or(0); });
  auto waiting = t.app.spawn([&, job = std::move(job)]() mutable -> velm::Future<void> {
    int v = co_await job;
    continued += v;
  });
  t.dispatcher->run_until_parked();
  timed.reset();
  waiting = {};
  ASSERT_TRUE(gate_tx.send(5));
  t.dispatcher->advance_clock(2s);
  EXPECT_EQ(continued, 0);
  EXPECT_EQ(t.dispatcher->pending_timers(), 0u);  // the dropped timer went with its task
}

// The pool reports running dry once its last running job has ended: not while another job is
// still running, and again after later work.
TEST(Task, BackgroundPoolReportsEachTimeItRunsDry) {
  velm::TestApp t;
  std::mutex mutex;
  std::condition_variable changed;
  int drained = 0;
  t.app.dispatcher().on_background_drained([&] {
    std::lock_guard lock(mutex);
    ++drained;
    changed.notify_all();
  });
  const auto reached = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return drained >= n; });
  };
  auto [gate_tx, gate_rx] = velm::unbounded<int>();
  auto held = t.app.background_spawn(
      [rx = std::move(gate_rx)]() mutable { return rx.recv_blocking().value_or(0); });
  int quick_result = 0;
  auto quick = t.app.spawn([&]() -> velm::Future<void> {
    quick_result = co_await t.app.background_spawn([] { return 7; });
  });
  t.dispatcher->run_until_parked();
  EXPECT_EQ(quick_result, 7);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(drained, 0) << "reported dry while a job still ran";
  }
  ASSERT_TRUE(gate_tx.send(1));
  EXPECT_TRUE(reached(1));
  auto later = t.app.background_spawn([] { return 1; });
  EXPECT_TRUE(reached(2));
  t.dispatcher->run_until_parked();
}

TEST(Task, BackgroundResultIsAppliedOnTheMainThread) {
  velm::TestApp t;
  const auto main_id = std::this_thread::get_id();
  std::thread::id job_thread;
  std::thread::id applied_on;
  int result = 0;
  auto task = t.app.spawn([&]() -> velm::Future<void> {
    result = co_await t.app.background_spawn([&] {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    applied_on = std::this_thread::get_id();
  });
  t.dispatcher->run_until_parked();
  EXPECT_EQ(result, 42);
  EXPECT_NE(job_thread, main_id);
  EXPECT_EQ(applied_on, main_id);
  EXPECT_TRUE(task.ready());
}

TEST(Task, FakeClockFiresA90SecondTimerAtOnceAndInOrderWithA1SecondOne) {
  velm::TestApp t;
  const auto start = t.app.now();
  std::vector<std::pair<std::string, velm::Duration>> fired;
  auto wait = [&](std::string name, velm::Duration d) {
    return t.app.spawn([&, name, d]() -> velm::Future<void> {
      co_await t.app.timer(d);
      fired.emplace_back(name, t.app.now() - start);
    });
  };
  auto slow = wait("90s", 90s);
  auto quick = wait("1s", 1s);
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(fired.empty());
  t.dispatcher->advance_clock(90s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], (std::pair<std::string, velm::Duration>{"1s", 1s}));
  EXPECT_EQ(fired[1], (std::pair<std::string, velm::Duration>{"90s", 90s}));
  EXPECT_EQ(t.app.now() - start, 90s);
}

// A waiting schedule in the style of the lookup's recognition wait: states at 1 s, 5 s and 90 s
// after the start unless the job's result comes first; the result wins when both are ready.
struct ScheduleCase {
  const char* name;
  std::optional<velm::Duration> done_after;  // when the job finishes; none: never
  std::vector<std::string> expected;
};

TEST(Task, ReadyWithinRacesAResultAgainstASchedule) {
  const std::vector<ScheduleCase> cases = {
      {"fast", 400ms, {"result"}},
      {"seven seconds", 7s, {"Recognizing", "Slow", "result"}},
      {"just before a deadline", 4999ms, {"Recognizing", "result"}},
      {"never", std::nullopt, {"Recognizing", "Slow", "TimedOut"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velm::TestApp t;
    auto [gate_tx, gate_rx] = velm::bounded<int>(1);
    auto job = t.app.background_spawn(
        [rx = std::move(gate_rx)]() mutable { return rx.recv_blocking().value_or(-1); });
    std::vector<std::string> log;
    auto wait = t.app.spawn([&, job = std::move(job)]() mutable -> velm::Future<void> {
      const auto start = t.app.now();
      const std::vector<std::pair<velm::Duration, std::string>> schedule = {
          {1s, "Recognizing"}, {5s, "Slow"}, {90s, "TimedOut"}};
      for (const auto& [deadline, state] : schedule) {
        auto left = std::max(velm::Duration::zero(), deadline - (t.app.now() - start));
        if (co_await t.app.ready_within(job, left)) {
          co_await job;
          log.push_back("result");
          co_return;
        }
        log.push_back(state);
      }
    });
    t.dispatcher->run_until_parked();
    if (c.done_after) {
      t.dispatcher->advance_clock(*c.done_after);
      ASSERT_TRUE(gate_tx.send(1));
      t.dispatcher->run_until_parked();
    }
    t.dispatcher->advance_clock(100s);
    EXPECT_EQ(log, c.expected);
    gate_tx.close();  // lets an abandoned job end
  }
}

// A store whose results come back over a channel from a worker, checked against the newest
// generation, as a store does when an older attempt's result may still arrive.
struct SaveStore {
  std::uint64_t pending = 0;
  std::uint64_t next = 1;
  std::vector<std::string> log;
  velm::Task<void> watcher;

  void apply(std::uint64_t generation) {
    if (generation != pending) {
      log.push_back("stale " + std::to_string(generation));
      return;
    }
    pending = 0;
    log.push_back("accepted " + std::to_string(generation));
  }
};

TEST(Task, StaleResultIsDiscarded) {
  velm::TestApp t;
  auto [request_tx, request_rx] = velm::unbounded<std::uint64_t>();
  auto [result_tx, result_rx] = velm::unbounded<std::uint64_t>();
  // The worker answers each request in order, on a thread of its own, until the store goes.
  t.app
      .blocking_spawn([rx = std::move(request_rx), tx = std::move(result_tx)]() mutable {
        while (auto g = rx.recv_blocking()) {
          if (!tx.send(*g)) return;
        }
      })
      .detach();
  auto store = t.app.create<SaveStore>([&](velm::Context<SaveStore>& cx) {
    SaveStore s;
    s.watcher = cx.spawn([rx = std::move(result_rx)](velm::WeakEntity<SaveStore> self,
                                                     velm::App& app) mutable -> velm::Future<void> {
      while (auto generation = co_await rx.recv()) {
        auto strong = self.upgrade();
        if (!strong) co_return;
        app.update(*strong, [&](SaveStore& s, velm::Context<SaveStore>&) { s.apply(*generation); });
      }
    });
    return s;
  });
  auto save = [&] {
    t.app.update(store, [&](SaveStore& s, velm::Context<SaveStore>&) {
      s.pending = s.next++;
      ASSERT_TRUE(request_tx.send(s.pending));
    });
  };
  save();
  save();  // overtakes the first before its result is applied
  t.dispatcher->run_until_parked();
  EXPECT_EQ(t.app.read(store).log, (std::vector<std::string>{"stale 1", "accepted 2"}));
}

TEST(Task, ReplacingATaskDiscardsTheOlderResult) {
  velm::TestApp t;
  std::vector<int> applied;
  velm::Task<void> slot;
  std::vector<velm::Sender<int>> gates;
  auto start = [&](int value) {
    auto [tx, rx] = velm::bounded<int>(1);
    gates.push_back(std::move(tx));
    auto job = t.app.background_spawn([rx = std::move(rx), value]() mutable {
      rx.recv_blocking();
      return value;
    });
    slot = t.app.spawn([&, job = std::move(job)]() mutable -> velm::Future<void> {
      applied.push_back(co_await job);
    });
  };
  start(1);
  start(2);
  ASSERT_TRUE(gates[0].send(0));
  ASSERT_TRUE(gates[1].send(0));
  t.dispatcher->run_until_parked();
  EXPECT_EQ(applied, std::vector<int>{2});
}

TEST(Task, ATaskThatDropsItselfStopsAtItsNextWait) {
  velm::TestApp t;
  velm::Task<void> slot;
  int steps = 0;
  slot = t.app.spawn([&]() -> velm::Future<void> {
    ++steps;
    slot.reset();  // as when a store empties the slot of the task that is running
    ++steps;       // plain code still finishes
    co_await t.app.timer(0s);
    co_await t.app.timer(1s);
    ++steps;
  });
  t.dispatcher->run_until_parked();
  t.dispatcher->advance_clock(2s);
  EXPECT_EQ(steps, 2);
}

TEST(Task, DetachedTaskRunsToItsEnd) {
  velm::TestApp t;
  bool done = false;
  t.app
      .spawn([&]() -> velm::Future<void> {
        co_await t.app.timer(3s);
        done = true;
      })
      .detach();
  t.dispatcher->advance_clock(3s);
  EXPECT_TRUE(done);
}

TEST(Task, NestedFuturesReturnValues) {
  velm::TestApp t;
  auto twice = [&](int v) -> velm::Future<int> {
    co_await t.app.timer(1s);
    co_return v * 2;
  };
  int result = 0;
  auto task = t.app.spawn([&]() -> velm::Future<int> {
    int a = co_await twice(2);
    int b = co_await twice(a);
    co_return b + 1;
  });
  auto reader = t.app.spawn([&]() -> velm::Future<void> { result = co_await task; });
  t.dispatcher->advance_clock(2s);
  EXPECT_EQ(result, 9);
}

}  // namespace

namespace shutdown {

using namespace std::chrono_literals;

// A blocking job that waits on something outside (here a plain condition, not a velm wait) and
// ignores the quit: the pools' shutdown gives up on it after its limit, names it in an ERROR and
// leaves it behind; it still ends safely later.
TEST(PoolShutdown, AJobThatIgnoresTheQuitIsLoggedByNameAndLeftBehind) {
  gm_log::Capture capture;
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  {
    velm::TestApp t;
    t.app
        .blocking_spawn(
            [wait = release->get_future().share(), ended] {
              wait.wait();
              ended->set_value();
            },
            "stuck download")
        .detach();
    t.app.quit();
  }  // the App and its dispatcher go here; destroying them must not wait for the job
  const auto left = capture.find("Job still running at shutdown; left behind",
                                 {{"operation", "velm_pool_shutdown"}, {"job", "stuck download"}});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->level, gm_log::Level::Error);
  release->set_value();
  ended->get_future().wait();
}

// Jobs that take the quit as their cancellation end with it: nothing is left behind.
TEST(PoolShutdown, JobsWaitingOnTheQuitTokenEndAtQuit) {
  gm_log::Capture capture;
  std::atomic<int> ended = 0;
  {
    velm::TestApp t;
    for (int i = 0; i < 3; ++i) {
      t.app
          .blocking_spawn(
              [&ended] {
                velm::this_job::quit_token().wait_blocking();
                ++ended;
              },
              "waits for the quit")
          .detach();
    }
    t.app
        .background_spawn([&ended] {
          while (!velm::this_job::quit_requested()) std::this_thread::sleep_for(1ms);
          ++ended;
        })
        .detach();
    EXPECT_FALSE(t.app.quit_token().is_cancelled());
    t.app.quit();
    EXPECT_TRUE(t.app.quit_token().is_cancelled());
  }
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(capture.count("Job still running at shutdown; left behind"), 0u);
  // Outside a job the token is a live one of its own.
  EXPECT_FALSE(velm::this_job::quit_requested());
}

}  // namespace shutdown
