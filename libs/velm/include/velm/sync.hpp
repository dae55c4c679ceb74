#pragma once

// Cancellation tokens, an asynchronous mutex and once-cells. All are safe from any thread.

#include "velm/dispatcher.hpp"
#include "velm/invariant.hpp"
#include "velm/task.hpp"

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velm {

class CancellationToken;

// Keeps an on_cancel callback registered; dropping it unregisters the callback and, if the
// callback is running on another thread right now, waits for it to return.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<void> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
};

// A shared flag that goes from live to cancelled once. Copies share the flag: cancelling any copy
// cancels them all; a fresh token (the default constructor) is live.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled, on the cancelling thread; at once (and
  // returning an empty registration) when it already is.
  [[nodiscard]] CancelRegistration on_cancel(std::move_only_function<void()> callback) const;

  // Off the main thread: blocks until the token is cancelled.
  void wait_blocking() const;

  // co_await token.cancelled() inside a main-thread future: resumes once the token is cancelled.
  class Awaiter;
  Awaiter cancelled() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class CancellationToken::Awaiter {
 public:
  explicit Awaiter(CancellationToken token) : token_(std::move(token)) {}
  Awaiter(const Awaiter&) = delete;
  Awaiter& operator=(const Awaiter&) = delete;
  ~Awaiter() {
    if (slot_) slot_->handle = nullptr;
  }
  bool await_ready() const { return token_.is_cancelled(); }
  bool await_suspend(std::coroutine_handle<> handle);
  void await_resume() {}

 private:
  CancellationToken token_;
  detail::WakeSlot slot_;
  CancelRegistration registration_;
};

inline CancellationToken::Awaiter CancellationToken::cancelled() const {
  return Awaiter(*this);
}

namespace this_job {

// The quit token of the dispatcher whose pool runs the calling thread's job (a fresh, live token
// on any other thread): a job that waits on something outside stops when it is cancelled.
CancellationToken quit_token();
bool quit_requested();

}  // namespace this_job

namespace detail {

// The lock state and the FIFO of waiters of an AsyncMutex, independent of the guarded value.
class MutexCore {
 public:
  struct Waiter {
    WakeSlot slot;  // a main-thread future's waiter; empty for a blocked thread
    Parker parker;
    bool granted = false;
  };

  bool try_lock();
  // Hands the lock to the oldest waiter, or leaves it unlocked.
  void unlock();
  // Queues a waiter, or answers true (lock taken) when the mutex is free and nobody waits.
  bool enqueue(const std::shared_ptr<Waiter>& waiter);
  // A waiter gives up: removed from the queue, or, when it was already handed the lock, the lock
  // passes on.
  void abandon(const std::shared_ptr<Waiter>& waiter);
  // Off the main thread: waits until granted or the token is cancelled; true when granted.
  bool wait_blocking(const std::shared_ptr<Waiter>& waiter, const CancellationToken* token);

 private:
  void unlock_locked();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// A mutex around a T whose lock is awaited, not blocked on: waiters are served strictly in the
// order they asked, and a waiter that gives up (its future destroyed, its token cancelled) is
// skipped and never gets the lock.
//
//   auto guard = co_await owner.lock();          // main-thread future
//   auto guard = owner.lock_blocking(&token);    // background job; nothing when cancelled
template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value = T{}) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  class LockAwaiter {
   public:
    explicit LockAwaiter(AsyncMutex& mutex) : mutex_(mutex) {}
    LockAwaiter(const LockAwaiter&) = delete;
    LockAwaiter& operator=(const LockAwaiter&) = delete;
    ~LockAwaiter() {
      if (waiter_ && !owned_) {
        waiter_->slot->handle = nullptr;
        mutex_.core_.abandon(waiter_);
      }
    }
    bool await_ready() { return owned_ = mutex_.core_.try_lock(); }
    bool await_suspend(std::coroutine_handle<> handle) {
      if (detail::require_current_task().is_cancelled()) return true;
      waiter_ = std::make_shared<detail::MutexCore::Waiter>();
      waiter_->slot = detail::make_waker(handle);
      if (mutex_.core_.enqueue(waiter_)) {
        owned_ = true;
        return false;
      }
      return true;
    }
    Guard await_resume() {
      owned_ = true;
      return Guard(&mutex_);
    }

   private:
    AsyncMutex& mutex_;
    std::shared_ptr<detail::MutexCore::Waiter> waiter_;
    bool owned_ = false;
  };

  LockAwaiter lock() { return LockAwaiter(*this); }

  std::optional<Guard> try_lock() {
    if (core_.try_lock()) return Guard(this);
    return std::nullopt;
  }

  // Off the main thread: waits in line; nothing when `token` is cancelled first.
  std::optional<Guard> lock_blocking(const CancellationToken* token = nullptr) {
    auto waiter = std::make_shared<detail::MutexCore::Waiter>();
    if (core_.enqueue(waiter) || core_.wait_blocking(waiter, token)) return Guard(this);
    return std::nullopt;
  }

 private:
  detail::MutexCore core_;
  T value_;
};

// A value set at most once, from any thread; readers see it once it is set.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  // Sets the value when none is set; answers whether this call set it.
  bool set(T value) {
    bool stored = false;
    std::call_once(flag_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  // The value, computed by `init` on first use. Concurrent first callers wait for the one that
  // runs `init`.
  template <class F>
  const T& get_or_init(F&& init) {
    std::call_once(flag_, [&] {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

 private:
  std::once_flag flag_;
  std::atomic<bool> ready_ = false;
  std::optional<T> value_;
};

}  // namespace velm
