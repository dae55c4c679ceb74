/*
 * Suspends a coroutine until a dispatcher timer runs its waker; destroying the Sleep earlier
 * clears the handle and cancels the timer.
 */
#include "velm/timer.hpp"

namespace velm {

Sleep::~Sleep() {
  if (slot_ && slot_->handle) {
    slot_->handle = nullptr;
    dispatcher_.cancel_timer(timer_);
  }
}

bool Sleep::await_suspend(std::coroutine_handle<> handle) {
  if (detail::require_current_task().is_cancelled()) return true;
  slot_ = detail::make_waker(handle);
  timer_ = dispatcher_.post_after(after_, [slot = slot_] { detail::run_waker(slot); });
  return true;
}

}  // namespace velm
