#pragma once

// The window-system side of the native popup, as the native lookup thread uses it: one
// connection of the thread's own, one popup window at a time, the detectors that notice the user
// turning away, and drawing. The X11 implementation is x11_window_system; tests drive the thread
// through a small fake.

#include "platform/windows_lookup/dismissal.hpp"
#include "platform/windows_lookup/elements.hpp"
#include "platform/windows_lookup/geometry.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glimmary::platform::windows_lookup {

// The window the user works in, as the window manager reports it.
struct ForegroundWindow {
  std::uint32_t window = 0;
  std::optional<std::uint32_t> process_id;
};

// A button press on the popup itself, in window pixels; buttons 4 and 5 are the wheel. `time`
// is the server's time of the press in milliseconds (double-clicks are told by it).
struct PopupClick {
  double x = 0;
  double y = 0;
  std::uint8_t button = 1;
  std::uint32_t time = 0;
};
// The pointer moved with the first button held after a press on the popup (window pixels, may
// lie outside the popup).
struct PopupDrag {
  double x = 0;
  double y = 0;
};
// The first button came up after a press on the popup.
struct PopupRelease {};
// Ctrl+C, grabbed while the popup holds a selection.
struct CopyKeyPressed {};
// A button pressed by an assistive technology.
struct AccessiblePress {
  LookupOverlayAction action;
};

// Where a point falls in a text block: a byte offset into its plain text, and the word round it.
struct TextHit {
  std::size_t index = 0;
  std::size_t word_start = 0;
  std::size_t word_end = 0;
};

// Where a drawn button lies (window pixels) and what pressing it sends.
struct ClickTarget {
  geometry::PhysicalFrame frame;
  LookupOverlayAction action;
};

struct DrawnContent {
  std::vector<ClickTarget> targets;
  // The scroll offset actually used (logical units), clamped to the content's overflow.
  double scroll = 0;
  // Window pixels = (content point - scroll + origin) * scale.
  double origin_x = 0;
  double origin_y = 0;
  double scale = 1;
};

// The animated properties of one drawn frame: the bubble's scale about the pointer's tip (the
// body's centre without a pointer) and its opacity (open animation), the opacity of the loading
// skeleton (pulse) and the spinner's turn.
struct DrawEffects {
  double scale = 1;
  double opacity = 1;
  double skeleton_opacity = 1;
  // The loading spinner's turn, in radians.
  double spinner_angle = 0;
  friend bool operator==(const DrawEffects&, const DrawEffects&) = default;
};

using WindowSystemEvent = std::variant<dismissal::DetectorInput, PopupClick, PopupDrag,
                                       PopupRelease, CopyKeyPressed, AccessiblePress>;

template <class T = void>
using Result = std::expected<T, std::string>;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Opens the thread's connection; the start-up fails with its error.
  virtual Result<> connect() = 0;
  // Readable when events may be waiting; -1 when there is none to wait on.
  virtual int event_fd() const = 0;
  // Everything that arrived since the last call; an error when the connection broke.
  virtual Result<std::vector<WindowSystemEvent>> read_events() = 0;

  virtual std::optional<ForegroundWindow> foreground() = 0;
  // The top-level client window under the root point, by the rule that names a lookup's source:
  // the window the word was read in. Nothing over the bare root.
  virtual std::optional<std::uint32_t> window_at(const PhysicalPoint& point) = 0;
  // A top-level window's rectangle in root coordinates.
  virtual std::optional<geometry::PhysicalFrame> window_rect(std::uint32_t window) = 0;
  // The height of the content laid out at `width` (logical units) in the theme's colours.
  virtual Result<double> measure(elements::Element& content, double width, bool dark) = 0;

  // The popup window, not yet shown.
  virtual Result<> create_popup(const geometry::PhysicalFrame& frame) = 0;
  virtual std::uint32_t popup_window() const = 0;
  // The Escape grab and the raw pointer events. A failure (the key held by another client, no
  // XInput 2) refuses this popup only: the connection serves on.
  virtual Result<> arm_input() = 0;
  // The active-window property, the source window's configure notifications, screen changes.
  virtual Result<> arm_observers(std::uint32_t source_window) = 0;
  virtual Result<> place(const geometry::PopupLayout& layout) = 0;
  // Draws body, pointer and the content scrolled down by `scroll`; answers where its buttons
  // went.
  // The opacity applies only where a compositor blends the window.
  virtual Result<DrawnContent> draw(const geometry::PopupLayout& layout, elements::Element& content,
                                    bool dark, double scroll, const DrawEffects& effects) = 0;
  // Puts the content as last drawn on the window again with other effects (an open-animation
  // frame: nothing is laid out or drawn anew).
  virtual Result<> present(const DrawEffects& effects) = 0;
  // Where (x, y), relative to the text block's frame (logical units), falls in its text as last
  // laid out; a point outside the text answers the nearest place.
  virtual TextHit hit_text(const elements::Element& text, double x, double y) = 0;
  // Ctrl+C: grabbed on the root while `on` (the popup holds a selection), so the copy reaches
  // the popup, which never has the focus; released otherwise.
  virtual Result<> set_copy_grab(bool on) = 0;
  // Maps the popup without giving it the focus.
  virtual Result<> show() = 0;
  // Ends a grabbed Escape press: swallowed, or handed on to the application as if not grabbed.
  virtual void answer_key(bool swallow) = 0;
  virtual Result<> release_input() = 0;
  virtual Result<> release_observers() = 0;
  virtual Result<> destroy_popup() = 0;
  // Whether the popup window still exists on the server (a round trip).
  virtual bool popup_exists() = 0;
  virtual void disconnect() = 0;
};

}  // namespace glimmary::platform::windows_lookup
