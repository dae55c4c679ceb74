#pragma once

// The application the user was reading when a lookup starts. A lookup started while one of
// this program's own windows is in front (its lookup window, its main window) would otherwise
// name this program as its source; the tracker follows the active window and remembers the last
// one that belonged to another process.

#include "gm-source-context/source_context.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace gm_source_context {

class ForegroundTracker {
 public:
  // Follows _NET_ACTIVE_WINDOW of the default X display on a thread of its own; nothing when the
  // display cannot be opened.
  static std::unique_ptr<ForegroundTracker> start();
  ForegroundTracker(const ForegroundTracker&) = delete;
  ForegroundTracker& operator=(const ForegroundTracker&) = delete;
  // Stops the thread at once; it never waits on the display.
  ~ForegroundTracker();

  // The foreground window's context (SourceContext::foreground); when that window is this
  // process's own, the context of the last foreground window that was not, read afresh while
  // that window exists and as it was last seen once it is gone. With no other window seen yet,
  // the own window's context.
  std::optional<SourceContext> source() const;
  // The top-level client window under the root point (physical pixels), the window the user
  // reads, whatever has the focus; source() when no window there can be read or the window
  // there is this process's own.
  std::optional<SourceContext> source_at(std::int32_t x, std::int32_t y) const;

 private:
  struct Other {
    std::uint32_t window = 0;
    std::optional<SourceContext> context;  // as read when it became active
  };
  explicit ForegroundTracker(int stop_fd);
  void follow();

  int stop_fd_;
  mutable std::mutex mutex_;
  std::optional<Other> other_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace gm_source_context
