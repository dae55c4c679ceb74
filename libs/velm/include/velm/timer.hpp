#pragma once

// Timers awaited from main-thread futures. They run on the dispatcher's clock, so under the test
// dispatcher they fire only when the test advances the fake clock.

#include "velm/dispatcher.hpp"
#include "velm/task.hpp"

#include <coroutine>

namespace velm {

// co_await Sleep: resumes once `after` has passed. Made by App::timer.
class [[nodiscard]] Sleep {
 public:
  Sleep(Dispatcher& dispatcher, Duration after) : dispatcher_(dispatcher), after_(after) {}
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  ~Sleep();

  bool await_ready() const noexcept { return after_ <= Duration::zero(); }
  bool await_suspend(std::coroutine_handle<> handle);
  void await_resume() noexcept {}

 private:
  Dispatcher& dispatcher_;
  Duration after_;
  detail::WakeSlot slot_;
  TimerId timer_ = 0;
};

// co_await ReadyWithin: resumes when the task's result has arrived or `after` has passed, whichever
// comes first, and answers whether the result is there (it wins when both are). The result itself
// is then taken with co_await task. Made by App::ready_within.
template <class T>
class [[nodiscard]] ReadyWithin {
 public:
  ReadyWithin(Dispatcher& dispatcher, Task<T>& task, Duration after)
      : dispatcher_(dispatcher), state_(task.state()), after_(after) {
    invariant(state_ != nullptr, "waited on an empty task");
  }
  ReadyWithin(const ReadyWithin&) = delete;
  ReadyWithin& operator=(const ReadyWithin&) = delete;
  ~ReadyWithin() { release(); }

  bool await_ready() const { return state_->ready() || after_ <= Duration::zero(); }
  bool await_suspend(std::coroutine_handle<> handle) {
    if (detail::require_current_task().is_cancelled()) return true;
    slot_ = detail::make_waker(handle);
    if (state_->set_waiter(slot_)) {
      slot_.reset();
      return false;
    }
    timer_ = dispatcher_.post_after(after_, [slot = slot_] { detail::run_waker(slot); });
    return true;
  }
  bool await_resume() {
    release();
    return state_->ready();
  }

 private:
  void release() {
    if (!slot_) return;
    slot_->handle = nullptr;
    state_->clear_waiter();
    dispatcher_.cancel_timer(timer_);
    slot_.reset();
  }
  Dispatcher& dispatcher_;
  detail::TaskState<T>* state_;
  Duration after_;
  detail::WakeSlot slot_;
  TimerId timer_ = 0;
};

}  // namespace velm
