#pragma once

// Where work runs: the main thread's queue and timers, a pool for short background jobs and
// dedicated threads for jobs that block for long. App uses a Dispatcher; velm-qt provides the one
// on the Qt event loop and velm/testing.hpp the deterministic one for tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velm {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using Job = std::move_only_function<void()>;
using TimerId = std::uint64_t;

class CancellationToken;

// How long the pools' shutdown waits for the jobs still running; one still running then is
// logged as an ERROR with its name and left behind, so no job can hold the exit.
inline constexpr Duration kPoolShutdownLimit = std::chrono::seconds(1);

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

struct PoolState;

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

  // A short job on the background pool (a few threads, shared by everything). The name is what
  // the shutdown logs should the job outlive it.
  void background(Job job, std::string name = {});
  // A job that may block for long (a worker loop, a download) on a thread of its own.
  void blocking(Job job, std::string name = {});
  // Runs on a pool thread each time the background pool runs dry: its last running job has
  // ended and nothing is queued (a lookup's jobs are done, say). Set before the first job.
  void on_background_drained(std::function<void()> hook);

  // Cancelled when the application quits (and at the pools' shutdown): every job that waits on
  // something outside takes it as its cancellation. Inside a job, this_job::quit_token() gives
  // the same token without plumbing.
  CancellationToken quit_token() const;
  void request_quit();

  // Posts to the main thread from any thread, also from a job left behind at shutdown: once
  // the dispatcher has shut down, the job is dropped instead.
  class Poster {
   public:
    void post(Job job) const;

   private:
    friend class Dispatcher;
    explicit Poster(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PoolState> state_;
  };
  Poster poster() const { return Poster(state_); }

 protected:
  // Derived destructors call this first: it cancels the quit token, then waits at most `limit`
  // for every background and blocking job (they end once their channels disconnect or their
  // cancellation fires); a job still running after that is logged as an ERROR with its name and
  // left behind. Afterwards nothing posts to this dispatcher any more.
  void shutdown_pools(Duration limit = kPoolShutdownLimit);
  detail::Activity& activity();

 private:
  std::thread::id main_thread_;
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace velm
