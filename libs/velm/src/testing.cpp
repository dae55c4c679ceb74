/*
 * Runs main-thread jobs and timers under a test's control, against a clock that stands still until
 * advance_clock moves it. Posted jobs go through a queue guarded by the activity mutex, and timers
 * are keyed by deadline and then id, so equal deadlines fire in posting order. run_until_parked
 * works through both and waits for counted activity to end; advance_clock repeats that at each
 * deadline up to its target.
 */
#include "velm/testing.hpp"

#include <atomic>

namespace velm {

struct TestDispatcher::FakeClock final : Clock::Source {
  // Far from the epoch, so that instants minus a few minutes stay meaningful.
  Instant now() const override {
    // offset counts from hour 1000: after advancing 90 s the clock reads 1000 h plus 90 s.
    return Instant(std::chrono::hours(1000)) + Duration(offset.load(std::memory_order_acquire));
  }
  std::atomic<Duration::rep> offset = 0;
};

TestDispatcher::TestDispatcher() : clock_(std::make_shared<FakeClock>()) {}

Clock TestDispatcher::clock() const {
  return Clock(clock_);
}

TestDispatcher::~TestDispatcher() {
  shutdown_pools();
  std::lock_guard lock(activity().mutex());
  main_queue_.clear();
}

void TestDispatcher::post(Job job) {
  std::lock_guard lock(activity().mutex());
  main_queue_.push_back(std::move(job));
  activity().changed().notify_all();
}

TimerId TestDispatcher::post_after(Duration after, Job job) {
  TimerId id = next_timer_++;
  // A negative delay counts as zero, so the timer is due at once.
  Instant deadline = clock_->now() + std::max(after, Duration::zero());
  timers_.emplace(std::pair{deadline, id}, std::move(job));
  timer_deadlines_.emplace(id, deadline);
  return id;
}

void TestDispatcher::cancel_timer(TimerId id) {
  auto it = timer_deadlines_.find(id);
  if (it == timer_deadlines_.end()) return;
  timers_.erase(std::pair{it->second, id});
  timer_deadlines_.erase(it);
}

bool TestDispatcher::run_one_main_job() {
  Job job;
  {
    std::lock_guard lock(activity().mutex());
    if (main_queue_.empty()) return false;
    job = std::move(main_queue_.front());
    main_queue_.pop_front();
  }
  // Runs with the mutex released, since a job may call post, which locks it.
  job();
  return true;
}

bool TestDispatcher::fire_one_due_timer() {
  if (timers_.empty() || timers_.begin()->first.first > clock_->now()) return false;
  // Taken out before it runs, so the job may add or cancel timers itself.
  auto node = timers_.extract(timers_.begin());
  timer_deadlines_.erase(node.key().second);
  node.mapped()();
  return true;
}

void TestDispatcher::run_until_parked() {
  for (;;) {
    if (run_one_main_job() || fire_one_due_timer()) continue;
    std::unique_lock lock(activity().mutex());
    activity().changed().wait(
        lock, [&] { return !main_queue_.empty() || activity().count_locked() == 0; });
    if (main_queue_.empty()) return;
  }
}

void TestDispatcher::advance_clock(Duration by) {
  const Instant target = clock_->now() + by;
  run_until_parked();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    // Stops at each deadline, so a job sees its own due time: with timers at 1 s and 90 s,
    // advancing 90 s halts at both.
    clock_->offset.store((timers_.begin()->first.first - Instant(std::chrono::hours(1000))).count(),
                         std::memory_order_release);
    fire_one_due_timer();
    run_until_parked();
  }
  clock_->offset.store((target - Instant(std::chrono::hours(1000))).count(),
                       std::memory_order_release);
  run_until_parked();
}

bool TestPlatform::open_url(std::string_view url) {
  if (!can_open_urls) return false;
  opened_urls.emplace_back(url);
  return true;
}

}  // namespace velm
