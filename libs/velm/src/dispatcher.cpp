#include "velm/dispatcher.hpp"

#include "velm/sync.hpp"

#include "gm-log/log.hpp"

#include <algorithm>
#include <list>
#include <vector>

namespace velm {
namespace detail {

namespace {
thread_local Activity* g_current_activity = nullptr;
thread_local const CancellationToken* g_current_quit = nullptr;
}  // namespace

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

// Everything the pool threads touch. The threads share it, so a job left behind at shutdown
// still finds it after the dispatcher is gone.
struct PoolState {
  Activity activity;
  CancellationToken quit;

  struct Worker {
    std::thread thread;
    std::string job;  // the running job's name; empty while idle
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable wake;     // work for the pool threads
  std::condition_variable settled;  // a thread finished its job or ended
  std::list<std::pair<Job, std::string>> queue;
  // Shared with their threads, which may outlive the lists.
  std::list<std::shared_ptr<Worker>> pool;
  std::list<std::shared_ptr<Worker>> blocking;
  int pool_running = 0;  // pool threads inside a job
  std::function<void()> drained;
  bool shutting_down = false;

  // Guards posting to the owner, which is cleared once it shuts down.
  std::mutex post_mutex;
  Dispatcher* owner = nullptr;
};

namespace {

void run_job(PoolState& state, Job& job) {
  g_current_activity = &state.activity;
  g_current_quit = &state.quit;
  job();
  job = nullptr;  // what the job owned goes before the job counts as done
  g_current_quit = nullptr;
  g_current_activity = nullptr;
  state.activity.dec();
}

std::string job_name(std::string name, std::string_view fallback) {
  return name.empty() ? std::string(fallback) : std::move(name);
}

}  // namespace
}  // namespace detail

namespace this_job {

CancellationToken quit_token() {
  if (detail::g_current_quit != nullptr) return *detail::g_current_quit;
  return CancellationToken();
}

bool quit_requested() {
  return detail::g_current_quit != nullptr && detail::g_current_quit->is_cancelled();
}

}  // namespace this_job

Dispatcher::Dispatcher()
    : main_thread_(std::this_thread::get_id()), state_(std::make_shared<detail::PoolState>()) {
  state_->owner = this;
}

Dispatcher::~Dispatcher() {
  shutdown_pools();
}

detail::Activity& Dispatcher::activity() {
  return state_->activity;
}

CancellationToken Dispatcher::quit_token() const {
  return state_->quit;
}

void Dispatcher::request_quit() {
  state_->quit.cancel();
}

void Dispatcher::Poster::post(Job job) const {
  std::unique_lock lock(state_->post_mutex);
  if (state_->owner != nullptr) {
    state_->owner->post(std::move(job));
    return;
  }
  lock.unlock();
  job = nullptr;  // dropped outside the lock: its captures may post in turn
}

void Dispatcher::background(Job job, std::string name) {
  auto state = state_;
  std::lock_guard lock(state->mutex);
  if (state->shutting_down) return;
  state->activity.inc();
  if (state->pool.empty()) {
    // Short jobs only, so a few threads do; long waits belong on blocking().
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < count; ++i) {
      auto worker = state->pool.emplace_back(std::make_shared<detail::PoolState::Worker>());
      worker->thread = std::thread([state, worker] {
        for (;;) {
          std::pair<Job, std::string> next;
          {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->shutting_down || !state->queue.empty(); });
            if (state->queue.empty()) break;
            next = std::move(state->queue.front());
            state->queue.pop_front();
            worker->job = detail::job_name(std::move(next.second), "background job");
            ++state->pool_running;
          }
          detail::run_job(*state, next.first);
          bool drained = false;
          {
            std::lock_guard lock(state->mutex);
            worker->job.clear();
            drained = --state->pool_running == 0 && state->queue.empty() && !state->shutting_down &&
                      state->drained;
            state->settled.notify_all();
          }
          if (drained) state->drained();
        }
        std::lock_guard lock(state->mutex);
        worker->done = true;
        state->settled.notify_all();
      });
    }
  }
  state->queue.emplace_back(std::move(job), std::move(name));
  state->wake.notify_one();
}

void Dispatcher::on_background_drained(std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  state_->drained = std::move(hook);
}

void Dispatcher::blocking(Job job, std::string name) {
  auto state = state_;
  std::lock_guard lock(state->mutex);
  if (state->shutting_down) return;
  state->activity.inc();
  // Join the threads whose jobs have ended, so a long run does not collect them.
  for (auto it = state->blocking.begin(); it != state->blocking.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = state->blocking.erase(it);
    } else {
      ++it;
    }
  }
  auto worker = state->blocking.emplace_back(std::make_shared<detail::PoolState::Worker>());
  worker->job = detail::job_name(std::move(name), "blocking job");
  worker->thread = std::thread([state, worker, job = std::move(job)]() mutable {
    detail::run_job(*state, job);
    std::lock_guard lock(state->mutex);
    worker->done = true;
    state->settled.notify_all();
  });
}

void Dispatcher::shutdown_pools(Duration limit) {
  auto& state = *state_;
  state.quit.cancel();
  std::list<std::pair<Job, std::string>> never_started;
  std::list<std::shared_ptr<detail::PoolState::Worker>> left_behind;
  std::unique_lock lock(state.mutex);
  if (!state.shutting_down) {
    state.shutting_down = true;
    state.wake.notify_all();
    const auto all_done = [&] {
      const auto done = [](const auto& w) { return w->done; };
      return std::all_of(state.pool.begin(), state.pool.end(), done) &&
             std::all_of(state.blocking.begin(), state.blocking.end(), done);
    };
    state.settled.wait_for(lock, limit, all_done);
    for (auto* workers : {&state.pool, &state.blocking}) {
      for (auto& worker : *workers) {
        if (worker->done) {
          worker->thread.join();
        } else {
          // Joining would hold the exit for as long as the job runs; the thread keeps the shared
          // state alive and ends on its own.
          worker->thread.detach();
          left_behind.push_back(worker);
        }
      }
      workers->clear();
    }
    never_started.swap(state.queue);
  }
  std::vector<std::string> names;
  for (const auto& worker : left_behind) {
    names.push_back(worker->job.empty() ? std::string("idle pool thread") : worker->job);
  }
  lock.unlock();
  for (const auto& name : names) {
    gm_log::error("velm", "Job still running at shutdown; left behind",
                  {{"operation", "velm_pool_shutdown"}, {"job", name}});
  }
  never_started.clear();
  std::lock_guard post_lock(state.post_mutex);
  state.owner = nullptr;
}

}  // namespace velm
