/*
 * Implements waiting for cancellation tokens and for a first-come, first-served mutex, both for
 * coroutines and for blocked threads. A token's state is shared: cancel() sets the flag once,
 * wakes parked threads and runs the registered callbacks, while resetting a registration removes
 * its callback or waits for the running ones. Coroutines suspend behind a waker; threads park in a
 * Parker and wait on a condition variable. MutexCore queues its waiters and passes ownership on
 * through granted, so a waiter that gives up has to leave the queue or pass the lock on.
 */
#include "velm/sync.hpp"

#include <algorithm>
#include <map>

namespace velm {

struct CancellationToken::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
  std::vector<detail::Parker*> parked;
  // While cancel() runs the callbacks: which thread, so that unregistering elsewhere waits.
  bool running_callbacks = false;
  std::thread::id canceller;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // Later calls stop here, possibly while the first is still running callbacks, so each callback
    // runs at most once.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
    for (auto* p : state_->parked) p->unpark();
    state_->running_callbacks = true;
    state_->canceller = std::this_thread::get_id();
    state_->changed.notify_all();
  }
  // Run without the mutex, because a callback may register or reset on this same token, and both
  // of those lock it.
  for (auto& [id, callback] : callbacks) callback();
  callbacks.clear();
  std::lock_guard lock(state_->mutex);
  state_->running_callbacks = false;
  state_->changed.notify_all();
}

CancelRegistration CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // Tested under the mutex that cancel() holds for its swap: the callback either lands in the
    // map in time to be taken, or runs below on the calling thread.
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  callback();
  return CancelRegistration();
}

void CancelRegistration::reset() {
  if (id_ == 0) return;
  auto state = std::static_pointer_cast<CancellationToken::State>(state_);
  std::unique_lock lock(state->mutex);
  // A callback that resets its own registration is on the canceller's thread and skips the wait,
  // which would be for itself.
  if (state->callbacks.erase(id_) == 0 && state->canceller != std::this_thread::get_id()) {
    // Already taken by cancel(): it may be running on another thread right now.
    state->changed.wait(lock, [&] { return !state->running_callbacks; });
  }
  id_ = 0;
  lock.unlock();
  state_.reset();
}

void CancellationToken::wait_blocking() const {
  std::unique_lock lock(state_->mutex);
  while (!state_->cancelled.load(std::memory_order_acquire)) {
    detail::Parker parker;
    state_->parked.push_back(&parker);
    parker.park();
    state_->changed.wait(lock, [&] { return !parker.parked; });
    std::erase(state_->parked, &parker);
  }
}

bool CancellationToken::Awaiter::await_suspend(std::coroutine_handle<> handle) {
  // Returning true keeps the coroutine suspended; without a waker, nothing here resumes a task
  // that is already cancelled.
  if (detail::require_current_task().is_cancelled()) return true;
  slot_ = detail::make_waker(handle);
  registration_ = token_.on_cancel([slot = slot_] { detail::post_waker(slot); });
  return true;
}

namespace detail {

bool MutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

bool MutexCore::enqueue(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    waiter->granted = true;
    return true;
  }
  waiters_.push_back(waiter);
  return false;
}

void MutexCore::unlock() {
  std::lock_guard lock(mutex_);
  unlock_locked();
}

// Needs mutex_ held. During a handover locked_ stays true, so try_lock cannot slip in before the
// new owner runs.
void MutexCore::unlock_locked() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the oldest waiter: nobody can overtake it.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  if (next->slot) {
    post_waker(next->slot);
  } else {
    next->parker.unpark();
    changed_.notify_all();
  }
}

void MutexCore::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) {
    waiters_.erase(it);
  } else if (waiter->granted) {
    unlock_locked();  // handed the lock but gone before taking it
  }
}

bool MutexCore::wait_blocking(const std::shared_ptr<Waiter>& waiter,
                              const CancellationToken* token) {
  CancelRegistration registration;
  if (token) {
    // Registered before mutex_ is taken: on a token already cancelled, on_cancel runs this
    // callback at once, and it locks mutex_ itself.
    registration = token->on_cancel([this, waiter] {
      std::lock_guard lock(mutex_);
      waiter->parker.unpark();
      changed_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  while (!waiter->granted && !(token && token->is_cancelled())) {
    waiter->parker.park();
    changed_.wait(lock, [&] { return !waiter->parker.parked; });
  }
  if (waiter->granted && !(token && token->is_cancelled())) return true;
  // Cancelled: a cancelled waiter never holds the lock, even when it was handed over meanwhile.
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) {
    waiters_.erase(it);
  } else if (waiter->granted) {
    unlock_locked();
  }
  return false;
}

}  // namespace detail
}  // namespace velm
