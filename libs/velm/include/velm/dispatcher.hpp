#pragma once

// Where work runs: the main thread's queue and timers, a pool for short background jobs and
// dedicated threads for jobs that block for long. App uses a Dispatcher; velm-qt provides the one
// on the Qt event loop and velm/testing.hpp the deterministic one for tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velm {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using Job = std::move_only_function<void()>;
using TimerId = std::uint64_t;

// A monotonic clock, readable from any thread. Under the test dispatcher it is the fake clock,
// which moves only through TestDispatcher::advance_clock.
class Clock {
 public:
  struct Source {
    virtual ~Source() = default;
    virtual Instant now() const = 0;
  };
  explicit Clock(std::shared_ptr<const Source> source) : source_(std::move(source)) {}
  Instant now() const { return source_->now(); }

 private:
  std::shared_ptr<const Source> source_;
};

namespace detail {

// Counts the off-main jobs that are queued or running and not parked in a velm wait. The test
// dispatcher's run_until_parked waits until this is zero and the main queue is empty.
class Activity {
 public:
  void inc();
  void dec();
  std::mutex& mutex() { return mutex_; }
  std::condition_variable& changed() { return changed_; }
  int count_locked() const { return count_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The Activity of the pool thread running the current job, or null on any other thread.
Activity* current_activity();

// One thread blocked in a velm primitive (channel, mutex, cancellation wait). While parked it does
// not count as activity; whoever wakes it counts it again first, under the primitive's lock, so
// there is no instant at which a woken job looks idle.
struct Parker {
  Activity* activity = current_activity();
  bool parked = false;
  void park() {
    parked = true;
    if (activity) activity->dec();
  }
  void unpark() {
    if (parked) {
      parked = false;
      if (activity) activity->inc();
    }
  }
};

}  // namespace detail

class Dispatcher {
 public:
  Dispatcher();
  virtual ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs `job` on the main thread, after the jobs posted before it. Callable from any thread.
  virtual void post(Job job) = 0;
  // Runs `job` on the main thread once `after` has passed on clock(). Main thread only.
  virtual TimerId post_after(Duration after, Job job) = 0;
  // Forgets a timer that has not fired yet. Main thread only.
  virtual void cancel_timer(TimerId id) = 0;
  virtual Clock clock() const = 0;
  // Ends the main loop (App::quit calls it once its quit hooks are done).
  virtual void stop() = 0;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // A short job on the background pool (a few threads, shared by everything).
  void background(Job job);
  // A job that may block for long (a worker loop, a download) on a thread of its own.
  void blocking(Job job);

 protected:
  // Derived destructors call this first: it waits for every background and blocking job, which
  // must end once their channels disconnect or their cancellation token fires.
  void shutdown_pools();
  detail::Activity& activity() { return activity_; }

 private:
  void pool_loop();
  void run_job(Job& job);

  std::thread::id main_thread_;
  detail::Activity activity_;
  std::mutex pool_mutex_;
  std::condition_variable pool_wake_;
  std::list<Job> pool_queue_;
  std::vector<std::thread> pool_threads_;
  struct BlockingThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<BlockingThread> blocking_threads_;
  bool shutting_down_ = false;
};

}  // namespace velm
