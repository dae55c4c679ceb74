#pragma once

// One open native popup: open (placed beside the word, shown without taking the focus, detectors
// armed), fit, update, copy, clicks on its action button, and the staged teardown that releases
// every window-system resource in a fixed order and names each step that failed.

#include "platform/windows_lookup/content.hpp"
#include "platform/windows_lookup/dismissal.hpp"
#include "platform/windows_lookup/geometry.hpp"
#include "platform/windows_lookup/inbox.hpp"
#include "platform/windows_lookup/window_system.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::platform::windows_lookup::surface {

inline constexpr std::string_view kTarget = "glimmary_desktop::platform::windows_lookup::surface";
inline constexpr std::string_view kEarlierCleanupFailed =
    "Earlier native cleanup failed; physical teardown remains unproven";
inline constexpr std::string_view kWindowSurvived = "Native popup window survived source teardown";

// State of the native thread that outlives one popup.
struct ThreadState {
  std::optional<dismissal::HookTarget> target;
  bool current_popup = false;   // a popup window of this thread exists
  bool cleanup_failed = false;  // sticky: some teardown step failed on this thread
};

// Records failed teardown steps as "{step}: {error}"; joined with "; ".
class StepRecorder {
 public:
  void record(std::string_view step, const Result<>& result);
  bool failed() const { return !records_.empty(); }
  const std::vector<std::string>& records() const { return records_; }
  std::string joined() const;

 private:
  std::vector<std::string> records_;
};

// The open animation: 0.167 s from scale 0.98 and opacity 0 to 1, eased out; at most once per
// popup. The skeleton's pulse: opacity 0.55 to 1 and back, 0.85 s each way, while it runs.
inline constexpr std::chrono::milliseconds kOpenAnimation{167};
inline constexpr std::chrono::milliseconds kPulseHalf{850};
inline constexpr std::chrono::milliseconds kFrameInterval{16};
// The loading spinner turns once a second while a busy status shows, unless motion is reduced.
inline constexpr std::chrono::milliseconds kSpinnerTurn{1000};

class NativeLookupSurface;

// What an open made: a shown popup; or nothing to show (the foreground or the source window
// changed or could not be read); or, with `failed`, a popup that this display refused (its input
// could not be armed), closed again, which another window must show instead.
struct Opening {
  std::unique_ptr<NativeLookupSurface> surface;
  std::optional<std::string> failed;
};

class NativeLookupSurface {
 public:
  using Clock = std::chrono::steady_clock;

  // The popup as far as it could be made; an error when the window system failed.
  static Result<Opening> open(std::uint64_t id, PresentationBox presentation, EventSender events,
                              ThreadState& state, WindowSystem& windows);
  NativeLookupSurface(const NativeLookupSurface&) = delete;
  NativeLookupSurface& operator=(const NativeLookupSurface&) = delete;
  // Closes whatever is left; a failure is logged.
  ~NativeLookupSurface();

  std::uint64_t id() const { return id_; }
  Result<> fit();
  Result<> update_content(PresentationBox presentation);
  // Exactly one event: the selected text, or the request to copy the whole result.
  Result<> copy_selection();
  // A press on the popup: a button sends its action; the wheel scrolls; on text it starts a
  // selection (a second press soon after at the same place selects the word).
  void click(const PopupClick& click);
  // The pointer dragged after a press on text: the selection runs from the press to here.
  void drag(const PopupDrag& drag);
  // A button pressed without the pointer (an assistive technology): its action is sent.
  void press(const LookupOverlayAction& action);
  void release();
  Result<> close();
  double scroll_offset() const { return scroll_; }
  // When the next animation frame is due; none while nothing animates.
  std::optional<Clock::time_point> next_frame() const;
  // Draws the animation frame for `now`; the open animation's last frame ends it.
  void tick(Clock::time_point now);
  DrawEffects effects_at(Clock::time_point now) const;
  bool open_animation_running() const { return open_start_.has_value(); }
  bool pulse_running() const;
  bool spinner_running() const { return spinner_start_.has_value(); }
  // Nothing of the window system is held any more.
  bool released() const;

 private:
  NativeLookupSurface(std::uint64_t id, PresentationBox presentation, EventSender events,
                      ThreadState& state, WindowSystem& windows);
  Result<> draw();
  Result<> draw(Clock::time_point now);
  // Starts the open animation once, for a popup beside its word that fits its content.
  void begin_open_animation();
  // Draws the changed selection.
  void selection_changed();
  // Holds the Ctrl+C grab exactly while a selection exists.
  void sync_copy_grab();
  // A window pixel in content coordinates.
  std::pair<double, double> content_point(double x, double y) const;

  std::uint64_t id_;
  PresentationBox presentation_;
  EventSender events_;
  ThreadState& state_;
  WindowSystem& windows_;
  std::unique_ptr<content::NativeLookupContent> content_;
  bool content_open_ = false;
  double scroll_ = 0;
  bool window_ = false;
  bool input_ = false;
  bool observers_ = false;
  std::optional<geometry::PopupLayout> last_layout_;
  std::optional<geometry::PhysicalFrame> placed_;
  std::vector<ClickTarget> targets_;
  DrawnContent drawn_;
  bool copy_grab_ = false;
  bool copy_grab_refused_ = false;  // for the current selection
  bool copy_grab_warned_ = false;   // once per popup
  // The selection being made: the block pressed, where the press fell, and the last press (for
  // the double-click).
  content::Handle drag_text_;
  std::size_t anchor_ = 0;
  std::optional<PopupClick> last_press_;
  bool dirty_ = true;  // the content changed since it was last drawn
  bool animations_ = true;
  bool open_begun_ = false;
  std::optional<Clock::time_point> open_start_;
  int open_frames_ = 0;
  std::optional<Clock::time_point> pulse_start_;
  std::optional<Clock::time_point> spinner_start_;
  Clock::time_point last_frame_{};
};

}  // namespace glimmary::platform::windows_lookup::surface
