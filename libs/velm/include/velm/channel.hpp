#pragma once

// Multi-producer, single-consumer FIFO channels between any threads.
//
//   auto [tx, rx] = velm::unbounded<Message>();   // send never waits
//   auto [tx, rx] = velm::bounded<Message>(8);    // at most 8 queued messages
//
// Sender (copyable, any thread): send() never blocks: it fails with Full when a bounded channel
// is full and with Closed when the receiver is gone or the channel was closed. send_blocking()
// waits for room instead (off the main thread only).
// Receiver (move-only, one owner): co_await rx.recv() inside a main-thread future, recv_blocking()
// off the main thread, try_recv() anywhere. A receive answers nothing once the channel is closed
// (Sender::close or Receiver::close) or every sender is gone, and the queue is empty: messages
// queued before the end are still delivered, in order.

#include "velm/dispatcher.hpp"
#include "velm/invariant.hpp"
#include "velm/task.hpp"

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velm {

struct SendError {
  enum class Kind : std::uint8_t { Full, Closed };
  Kind kind;
  // "sending on a full channel" / "sending on a closed channel"
  std::string display() const;
  friend bool operator==(const SendError&, const SendError&) = default;
};

struct RecvError {
  enum class Kind : std::uint8_t { Empty, Closed };
  Kind kind;
  // "receiving on an empty channel" / "receiving on a closed channel"
  std::string display() const;
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
  bool ended() const { return closed || senders == 0; }       // for the receiver
  bool refused() const { return closed || !receiver_alive; }  // for senders

  // Under `mutex`: wakes every parked thread and the async receiver.
  void wake_all() {
    for (auto* p : parked) p->unpark();
    changed.notify_all();
    if (async_receiver) post_waker(std::exchange(async_receiver, nullptr));
  }
  void wait(std::unique_lock<std::mutex>& lock) {
    Parker parker;
    parked.push_back(&parker);
    parker.park();
    changed.wait(lock, [&] { return !parker.parked; });
    std::erase(parked, &parker);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
  std::vector<Parker*> parked;
  WakeSlot async_receiver;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all();
  }

  std::expected<void, SendError> send(T message) const {
    std::lock_guard lock(state_->mutex);
    if (state_->refused()) return std::unexpected(SendError{SendError::Kind::Closed});
    if (state_->full()) return std::unexpected(SendError{SendError::Kind::Full});
    state_->queue.push_back(std::move(message));
    state_->wake_all();
    return {};
  }
  // Waits while a bounded channel is full. Not on the main thread.
  std::expected<void, SendError> send_blocking(T message) const {
    std::unique_lock lock(state_->mutex);
    while (!state_->refused() && state_->full()) state_->wait(lock);
    if (state_->refused()) return std::unexpected(SendError{SendError::Kind::Closed});
    state_->queue.push_back(std::move(message));
    state_->wake_all();
    return {};
  }
  // Ends the channel for every sender; the receiver drains what is queued, then sees the end.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }
  // The receiver is gone or the channel was closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto message = pop_locked()) return std::move(*message);
    return std::unexpected(
        RecvError{state_->ended() ? RecvError::Kind::Closed : RecvError::Kind::Empty});
  }
  // Waits for the next message; nothing once the channel has ended. Not on the main thread.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (auto message = pop_locked()) return message;
      if (state_->ended()) return std::nullopt;
      state_->wait(lock);
    }
  }

  // co_await rx.recv() inside a main-thread future: the next message, or nothing once the
  // channel has ended. The receiver must outlive the wait.
  class RecvAwaiter {
   public:
    explicit RecvAwaiter(detail::ChannelState<T>& state) : state_(state) {}
    RecvAwaiter(const RecvAwaiter&) = delete;
    RecvAwaiter& operator=(const RecvAwaiter&) = delete;
    ~RecvAwaiter() {
      if (!slot_) return;
      slot_->handle = nullptr;
      std::lock_guard lock(state_.mutex);
      if (state_.async_receiver == slot_) state_.async_receiver.reset();
    }
    bool await_ready() {
      std::lock_guard lock(state_.mutex);
      return !state_.queue.empty() || state_.ended();
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      if (detail::require_current_task().is_cancelled()) return true;
      std::lock_guard lock(state_.mutex);
      if (!state_.queue.empty() || state_.ended()) return false;
      slot_ = detail::make_waker(handle);
      state_.async_receiver = slot_;
      return true;
    }
    std::optional<T> await_resume() {
      std::lock_guard lock(state_.mutex);
      if (state_.queue.empty()) return std::nullopt;
      std::optional<T> message(std::move(state_.queue.front()));
      state_.queue.pop_front();
      if (state_.capacity != 0) state_.wake_all();
      return message;
    }

   private:
    detail::ChannelState<T>& state_;
    detail::WakeSlot slot_;
  };
  RecvAwaiter recv() { return RecvAwaiter(*state_); }

  // Refuses further messages; those already queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> message(std::move(state_->queue.front()));
    state_->queue.pop_front();
    if (state_->capacity != 0) state_->wake_all();  // room for a waiting sender
    return message;
  }
  void drop() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  invariant(capacity > 0, "a bounded channel needs room for one message");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velm
