#pragma once

// The application the user was reading when a lookup starts. The window under the pointer is
// the one read, this program's own included; where no window lies there, a lookup started while
// one of this program's windows is in front (its tray menu, its main window) would otherwise name
// this program, so the tracker follows the active window and remembers the last one that
// belonged to another process.

#include "gm-source-context/source_context.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace gm_source_context {

namespace x11 {
struct Display;
}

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
  // reads, whatever has the focus, this process's own included; source() when no window there
  // can be read.
  std::optional<SourceContext> source_at(std::int32_t x, std::int32_t y) const;
  // The last window of another program seen in front, as read when it came there.
  std::optional<SourceContext> last_other() const;

 private:
  struct Other {
    std::uint32_t window = 0;
    std::optional<SourceContext> context;  // as read when it became active
  };
  ForegroundTracker(int stop_fd, std::unique_ptr<x11::Display> display);
  void note();
  void follow();

  int stop_fd_;
  std::unique_ptr<x11::Display> display_;  // the thread's once it runs
  std::uint32_t active_ = 0;               // the _NET_ACTIVE_WINDOW atom
  mutable std::mutex mutex_;
  std::optional<Other> other_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace gm_source_context
