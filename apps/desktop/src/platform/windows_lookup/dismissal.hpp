#pragma once

// When the popup is asked to go away. The window system's detectors (a root Escape grab, raw
// pointer events, the active-window property, the source window's configure notifications, screen
// changes and the window manager's delete request) turn what they see into a DetectorInput; the
// decision is this pure table. The popup never closes itself: a dismissal is only reported.

#include "platform/windows_lookup/geometry.hpp"
#include "platform/windows_lookup/inbox.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace glimmary::platform::windows_lookup::dismissal {

// The session the detectors act for; none once the popup's teardown has begun.
struct HookTarget {
  std::uint64_t id = 0;
  // The window the lookup read (under the pointer): its moves dismiss the popup.
  std::uint32_t source_window = 0;
  geometry::PhysicalFrame source_rect;  // at open, root coordinates
  // The window in front at open, when it is another than the one read (the pointer over a window
  // without the focus); 0 when they are the same or none was in front.
  std::uint32_t focused_window = 0;
};

struct EscapePressed {
  std::uint32_t foreground = 0;  // 0: none
  bool foreground_is_popup = false;
};
struct PointerPressed {
  bool wheel = false;
  bool over_popup = false;
};
struct ActiveWindowChanged {
  std::uint32_t window = 0;  // 0: none
  bool is_popup = false;
  // Announced by a window manager (_NET_ACTIVE_WINDOW), whose "none" means the user turned away
  // (an empty desktop, the window closed or minimised); without one, nothing focused is the
  // usual state and no switch.
  bool managed = false;
};
struct SourceConfigured {
  std::optional<geometry::PhysicalFrame> rect;  // nothing: it could not be read
};
struct DisplayChanged {};
struct DeleteRequested {};

using DetectorInput = std::variant<EscapePressed, PointerPressed, ActiveWindowChanged,
                                   SourceConfigured, DisplayChanged, DeleteRequested>;

struct Decision {
  std::optional<LookupOverlayDismissReason> dismiss;
  // Escape only: the key is ours and does not reach the application.
  bool swallow_key = false;
  // A DEBUG record to write, or empty.
  std::string_view note;
  friend bool operator==(const Decision&, const Decision&) = default;
};

inline constexpr std::string_view kForegroundNote =
    "Native lookup dismissed by foreground notification";
inline constexpr std::string_view kDisplayNote =
    "Native lookup dismissed by display or DPI notification";
inline constexpr std::string_view kUnchangedNote =
    "Ignoring source location notification without a geometry change";

Decision decide(const std::optional<HookTarget>& target, const DetectorInput& input);

}  // namespace glimmary::platform::windows_lookup::dismissal
