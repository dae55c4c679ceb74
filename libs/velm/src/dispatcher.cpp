#include "velm/dispatcher.hpp"

#include <algorithm>

namespace velm {
namespace detail {

namespace {
thread_local Activity* g_current_activity = nullptr;
}

void Activity::inc() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Activity::dec() {
  std::lock_guard lock(mutex_);
  --count_;
  changed_.notify_all();
}

Activity* current_activity() {
  return g_current_activity;
}

}  // namespace detail

Dispatcher::Dispatcher() : main_thread_(std::this_thread::get_id()) {}

Dispatcher::~Dispatcher() {
  shutdown_pools();
}

void Dispatcher::run_job(Job& job) {
  detail::g_current_activity = &activity_;
  job();
  job = nullptr;  // what the job owned goes before the job counts as done
  detail::g_current_activity = nullptr;
  activity_.dec();
}

void Dispatcher::background(Job job) {
  std::lock_guard lock(pool_mutex_);
  if (shutting_down_) return;
  activity_.inc();
  if (pool_threads_.empty()) {
    // Short jobs only, so a few threads do; long waits belong on blocking().
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < count; ++i) pool_threads_.emplace_back([this] { pool_loop(); });
  }
  pool_queue_.push_back(std::move(job));
  pool_wake_.notify_one();
}

void Dispatcher::pool_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(pool_mutex_);
      pool_wake_.wait(lock, [&] { return shutting_down_ || !pool_queue_.empty(); });
      if (pool_queue_.empty()) return;
      job = std::move(pool_queue_.front());
      pool_queue_.pop_front();
    }
    run_job(job);
  }
}

void Dispatcher::blocking(Job job) {
  std::lock_guard lock(pool_mutex_);
  if (shutting_down_) return;
  activity_.inc();
  // Join the threads whose jobs have ended, so a long run does not collect them.
  for (auto it = blocking_threads_.begin(); it != blocking_threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = blocking_threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  blocking_threads_.push_back(
      BlockingThread{std::thread([this, done, job = std::move(job)]() mutable {
                       run_job(job);
                       done->store(true, std::memory_order_release);
                     }),
                     done});
}

void Dispatcher::shutdown_pools() {
  std::vector<std::thread> pool;
  std::list<BlockingThread> blocking;
  {
    std::lock_guard lock(pool_mutex_);
    shutting_down_ = true;
    pool.swap(pool_threads_);
    blocking.swap(blocking_threads_);
    pool_wake_.notify_all();
  }
  for (auto& t : pool) t.join();
  for (auto& b : blocking) b.thread.join();
}

}  // namespace velm
