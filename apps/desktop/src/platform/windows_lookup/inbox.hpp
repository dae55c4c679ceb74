#pragma once

// The two one-way paths between the UI thread and the native lookup thread: the command inbox
// (a locked queue any thread may post to, plus an eventfd that wakes the native thread) and the
// event channel that only the native thread writes. The payload of Open and Update is the
// presentation of one run, owned by its command and then by the popup.

#include "lookup/flow.hpp"
#include "lookup/presentation.hpp"

#include <velm/channel.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace glimmary::platform::windows_lookup {

using lookup::flow::LookupOverlayAction;
using lookup::flow::LookupOverlayDismissReason;
using lookup::presentation::FramePlacement;

inline constexpr std::string_view kInboxTarget = "glimmary_desktop::platform::windows_lookup";
inline constexpr std::string_view kInboxStopped =
    "The native lookup thread has stopped. Restart Glimmary or use the Glimmary view.";

// A rectangle in desktop logical units.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// A point in physical desktop pixels (root coordinates).
struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};

// Everything the popup needs to show one run.
struct NativeLookupPresentation {
  std::optional<LogicalRect> word_frame;
  lookup::presentation::LookupPresentation presentation;
  std::optional<std::uint32_t> source_process_id;
  // Where the lookup was triggered: the window under it is the one read, which the popup follows.
  std::optional<PhysicalPoint> source_point;
  LogicalRect frame;
  FramePlacement placement = FramePlacement::Below;
  double scale = 1;  // physical pixels per logical unit at capture time
  bool fit_to_content = false;
  bool dark = false;
  // The desktop's animation preference when the popup opened (off: reduced motion); a popup
  // keeps the value it opened with.
  bool animations = true;
};

// Releases a presentation; tests may watch the release.
struct PresentationRelease {
  std::function<void()> on_release;
  void operator()(NativeLookupPresentation* presentation) const {
    delete presentation;
    if (on_release) on_release();
  }
};
using PresentationBox = std::unique_ptr<NativeLookupPresentation, PresentationRelease>;
PresentationBox box_presentation(NativeLookupPresentation presentation,
                                 std::function<void()> on_release = {});

struct NativeLookupCommand {
  struct Open {
    std::uint64_t id = 0;
    PresentationBox presentation;
  };
  struct Update {
    std::uint64_t id = 0;
    PresentationBox presentation;
  };
  struct Close {
    std::uint64_t id = 0;
  };
  struct Copy {
    std::uint64_t id = 0;
  };
  struct Relayout {
    std::uint64_t id = 0;
  };
  struct Quit {};
  // The tags are fixed: Open 0, Update 1, Close 2, Copy 3, Relayout 4, Quit 5.
  std::variant<Open, Update, Close, Copy, Relayout, Quit> value;

  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  // The session id; nothing for Quit.
  std::optional<std::uint64_t> id() const;
};

struct NativeLookupEvent {
  struct Opened {
    std::uint64_t id = 0;
  };
  struct Closed {
    std::uint64_t id = 0;
  };
  struct Dismissed {
    std::uint64_t id = 0;
    LookupOverlayDismissReason reason = LookupOverlayDismissReason::Escape;
  };
  struct Action {
    std::uint64_t id = 0;
    LookupOverlayAction action;
  };
  struct CopySelection {
    std::uint64_t id = 0;
    std::string text;
  };
  struct Stopped {
    bool physically_closed = false;
    std::optional<std::string> error;
  };
  // This popup could not be made (a key another client holds, a missing X extension): nothing
  // of it is left, the thread serves on, and the lookup is for another window to show.
  struct OpenFailed {
    std::uint64_t id = 0;
    std::string error;
  };
  // The tags are fixed: Opened 0, Closed 1, Dismissed 2, Action 3, CopySelection 4, Stopped 5,
  // OpenFailed 6.
  std::variant<Opened, Closed, Dismissed, Action, CopySelection, Stopped, OpenFailed> value;
};

using EventSender = velm::Sender<NativeLookupEvent>;
using EventReceiver = velm::Receiver<NativeLookupEvent>;

// Sends one event; a gone receiver drops it with a DEBUG record and is no error to the caller.
void emit_event(const EventSender& events, NativeLookupEvent event);

class NativeLookupInbox {
 public:
  // An empty inbox with its wake descriptor; the error when the descriptor cannot be made.
  static std::expected<std::shared_ptr<NativeLookupInbox>, std::string> create();
  ~NativeLookupInbox();
  NativeLookupInbox(const NativeLookupInbox&) = delete;
  NativeLookupInbox& operator=(const NativeLookupInbox&) = delete;

  // Queues a command (coalescing a repeated Update or Relayout at the back) and wakes the thread
  // once it has announced itself; the stopped text once the thread's shutdown has begun.
  std::expected<void, std::string> post(NativeLookupCommand command);

  // The native thread's side.
  std::optional<NativeLookupCommand> take();
  // Sets stopped, releases every queued command and forgets the thread.
  void stop();
  void set_thread_id(std::uint32_t id) { thread_id_.store(id); }
  std::uint32_t thread_id() const { return thread_id_.load(); }
  // Readable while a wake is pending; consume_wake() clears it.
  int wake_fd() const { return wake_fd_; }
  void consume_wake();

  // The queued commands as (tag, id) pairs, oldest first.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> queued() const;
  bool stopped() const;

 private:
  explicit NativeLookupInbox(int wake_fd) : wake_fd_(wake_fd) {}

  mutable std::mutex mutex_;
  std::deque<NativeLookupCommand> queue_;
  bool stopped_ = false;
  std::atomic<std::uint32_t> thread_id_{0};
  int wake_fd_ = -1;
};

}  // namespace glimmary::platform::windows_lookup
