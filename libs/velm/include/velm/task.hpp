#pragma once

// Asynchronous work on the main thread.
//
// Future<T> is the coroutine type: a function returning Future<T> may co_await timers, channel
// receives, tasks, locks and other futures. It is lazy and runs only inside a Task.
// Task<T> is the handle of work started with App::spawn (a Future on the main thread) or
// App::background_spawn / App::blocking_spawn (a plain function off the main thread). Dropping a
// Task cancels it: a main-thread future is destroyed at its current suspension point and never
// resumes; an off-main job that has not started never runs, and the result of one that is running
// is thrown away on the main thread. detach() lets the work run to its end unobserved.

#include "velm/dispatcher.hpp"
#include "velm/invariant.hpp"

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velm {

class App;
template <class T>
class Task;

namespace detail {

// The state every task shares: main-thread futures and off-main jobs alike.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(Dispatcher& dispatcher) : dispatcher(dispatcher), poster(dispatcher.poster()) {}
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Main thread. Stops the work; see Task.
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  Dispatcher& dispatcher;
  // What off-main work posts through: it may finish after the dispatcher has shut down.
  Dispatcher::Poster poster;
  std::coroutine_handle<> root;  // the driving coroutine of a main-thread future
  int running = 0;               // resumptions in progress (a task may drop itself while running)
  class AppCore* app = nullptr;  // registry of main-thread tasks, emptied by App's destructor

  void destroy_root();
  virtual void drop_keep_alive() = 0;

 protected:
  std::atomic<bool> cancelled_ = false;
};

// The task whose coroutine is running on this thread (set while velm resumes it).
TaskCore*& current_task();
TaskCore& require_current_task();

// One suspended coroutine waiting for something. Wake-ups are posted to the main thread and
// resume only when the slot still holds the handle; an awaiter clears it when its frame is
// destroyed, which makes late wake-ups harmless.
struct Waker {
  TaskCore* task = nullptr;
  std::coroutine_handle<> handle;
};
using WakeSlot = std::shared_ptr<Waker>;

WakeSlot make_waker(std::coroutine_handle<> handle);
// Main thread: resumes the slot's coroutine inside its task, if it still waits.
void run_waker(const WakeSlot& slot);
// Any thread: posts run_waker to the slot's main thread.
void post_waker(const WakeSlot& slot);
// Main thread: resumes `handle` as part of `task`, then destroys the task's coroutine if the task
// was cancelled meanwhile.
void resume_in(TaskCore* task, std::coroutine_handle<> handle);

template <class T>
struct ResultStore {
  std::optional<T> value;
  template <class U>
  void set(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  bool has() const { return value.has_value(); }
  T take() { return std::move(*value); }
};
template <>
struct ResultStore<void> {
  bool done = false;
  void set() { done = true; }
  bool has() const { return done; }
  void take() {}
};

template <class T>
class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }
  auto final_suspend() noexcept {
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> self) noexcept {
        (void)self;
        return continuation_ ? continuation_ : std::noop_coroutine();
      }
      void await_resume() noexcept {}
      std::coroutine_handle<> continuation_;
    };
    return Final{continuation};
  }
  void unhandled_exception() noexcept { std::terminate(); }

  std::coroutine_handle<> continuation;
  ResultStore<T> result;
};

template <class T>
class Promise;

}  // namespace detail

// A lazily started coroutine; see the top of this header. Move-only; destroying it destroys the
// coroutine wherever it waits.
template <class T = void>
class [[nodiscard]] Future {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Future(Handle h) : handle_(h) {}
  Future(Future&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Future& operator=(Future&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Future() { reset(); }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() { return handle_.promise().result.take(); }

  // For the runtime: gives up ownership of the coroutine.
  Handle release() { return std::exchange(handle_, {}); }

 private:
  void reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }
  Handle handle_;
};

namespace detail {

template <class T>
class Promise : public PromiseBase<T> {
 public:
  Future<T> get_return_object() {
    return Future<T>(std::coroutine_handle<Promise>::from_promise(*this));
  }
  template <class U = T>
  void return_value(U&& value) {
    this->result.set(std::forward<U>(value));
  }
};
template <>
class Promise<void> : public PromiseBase<void> {
 public:
  Future<void> get_return_object() {
    return Future<void>(std::coroutine_handle<Promise>::from_promise(*this));
  }
  void return_void() { this->result.set(); }
};

// A task that produces a T: the result travels to the main thread, where it is handed to the one
// awaiter, or dropped when the task was cancelled.
template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  // The coroutine goes first: it may refer to what `factory` captured.
  ~TaskState() override { destroy_root(); }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return result_.has();
  }
  // Any thread. Stores the result and wakes the awaiter on the main thread.
  template <class... U>
  void complete(U&&... value) {
    WakeSlot waiter;
    std::shared_ptr<TaskCore> detached;
    {
      std::lock_guard lock(mutex_);
      if (is_cancelled()) return;
      result_.set(std::forward<U>(value)...);
      waiter = std::move(waiter_);
      detached = std::move(keep_alive_);
    }
    if (waiter) post_waker(waiter);
    // A detached task ends here; its self-reference is released on the main thread.
    if (detached) poster.post([detached = std::move(detached)] {});
  }
  // Main thread: keeps the state alive until the work ends (Task::detach).
  void keep_until_done() {
    std::lock_guard lock(mutex_);
    if (!result_.has()) keep_alive_ = shared_from_this();
  }
  void drop_keep_alive() override {
    std::shared_ptr<TaskCore> keep;
    std::lock_guard lock(mutex_);
    keep = std::move(keep_alive_);
  }
  // Main thread: registers the awaiter, or answers true when the result is there already.
  bool set_waiter(WakeSlot slot) {
    std::lock_guard lock(mutex_);
    if (result_.has()) return true;
    waiter_ = std::move(slot);
    return false;
  }
  void clear_waiter() {
    std::lock_guard lock(mutex_);
    waiter_.reset();
  }
  T take() {
    std::lock_guard lock(mutex_);
    invariant(result_.has(), "a task's result was taken before it was ready");
    taken_ = true;
    return result_.take();
  }
  bool taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  std::move_only_function<Future<T>()> factory;  // keeps a spawned lambda's captures alive

 private:
  mutable std::mutex mutex_;
  ResultStore<T> result_;
  WakeSlot waiter_;
  std::shared_ptr<TaskCore> keep_alive_;
  bool taken_ = false;
};

template <class T>
Future<void> drive(Future<T> future, TaskState<T>* state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(future);
    state->complete();
  } else {
    state->complete(co_await std::move(future));
  }
}

}  // namespace detail

// The handle of started work; see the top of this header. Move-only; main thread only.
template <class T = void>
class [[nodiscard]] Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }
  // The result has arrived on the main thread and can be awaited without waiting.
  bool ready() const { return state_ && state_->ready(); }
  // Cancels the work (same as dropping the handle).
  void reset() {
    if (state_) std::exchange(state_, nullptr)->cancel();
  }
  // Lets the work run to its end; its result is dropped.
  void detach() {
    if (!state_) return;
    state_->keep_until_done();
    state_.reset();
  }

  // co_await task (inside a main-thread future): waits for the result and takes it (once).
  class Awaiter {
   public:
    explicit Awaiter(detail::TaskState<T>* state) : state_(state) {
      invariant(state_ != nullptr, "awaited an empty task");
    }
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (slot_) {
        slot_->handle = nullptr;
        state_->clear_waiter();
      }
    }
    bool await_ready() const { return state_->ready(); }
    bool await_suspend(std::coroutine_handle<> handle) {
      if (detail::require_current_task().is_cancelled()) return true;
      slot_ = detail::make_waker(handle);
      return !state_->set_waiter(slot_);
    }
    T await_resume() { return state_->take(); }

   private:
    detail::TaskState<T>* state_;
    detail::WakeSlot slot_;
  };
  Awaiter operator co_await() const { return Awaiter(state_.get()); }

  detail::TaskState<T>* state() const { return state_.get(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace velm
