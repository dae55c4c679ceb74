#pragma once

// The native lookup thread: one per process, with its own window-system connection, no Qt. It
// sleeps in poll() on the inbox's wake descriptor and its connection, runs inbox commands and
// window-system events on the one thread, and at its end tears everything down in a fixed order,
// reports Stopped and returns its teardown report to whoever joins it.

#include "platform/windows_lookup/inbox.hpp"
#include "platform/windows_lookup/window_system.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace glimmary::platform::windows_lookup::runtime {

inline constexpr std::string_view kTarget = "glimmary_desktop::platform::windows_lookup::runtime";
// A Linux thread name holds 15 bytes.
inline constexpr std::string_view kThreadName = "glimmary-native";
inline constexpr std::string_view kPanicked = "Native lookup thread panicked";
inline constexpr std::chrono::milliseconds kJoinBound{5000};

using WindowSystemFactory = std::function<std::unique_ptr<WindowSystem>()>;

// The thread's body: nothing to report, or the teardown errors joined with "; ".
std::optional<std::string> run_lookup_thread(std::shared_ptr<NativeLookupInbox> inbox,
                                             EventSender events, WindowSystem& windows);

// The UI side's handle of the thread.
class NativeLookupRuntime {
 public:
  // Starts the thread; "Start native lookup thread: {}" when it cannot be created.
  static std::expected<NativeLookupRuntime, std::string> start(
      std::shared_ptr<NativeLookupInbox> inbox, EventSender events, WindowSystemFactory factory,
      std::chrono::milliseconds join_bound = kJoinBound);
  NativeLookupRuntime(NativeLookupRuntime&&) noexcept = default;
  NativeLookupRuntime& operator=(NativeLookupRuntime&&) noexcept = default;
  // Shuts down and logs a failure.
  ~NativeLookupRuntime();

  // Posts Quit unless the thread has ended and joins it, at most for the join bound: then the
  // thread is left behind with an ERROR so a stuck connection cannot hold the quit. Nothing to
  // report, or the error text; a second call reports nothing.
  std::expected<void, std::string> shutdown();

  const std::shared_ptr<NativeLookupInbox>& inbox() const { return inbox_; }
  // The thread has not been shut down through this handle.
  bool running() const { return thread_ != nullptr; }

 private:
  struct Join {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool panicked = false;
    std::optional<std::string> report;
  };
  NativeLookupRuntime() = default;

  std::shared_ptr<NativeLookupInbox> inbox_;
  std::unique_ptr<std::thread> thread_;
  std::shared_ptr<Join> join_;
  std::chrono::milliseconds join_bound_ = kJoinBound;
};

}  // namespace glimmary::platform::windows_lookup::runtime
