#pragma once

// Where the popup goes and how big it is: the body height that follows the article, the body
// snapped to whole physical pixels, and the pointer that aims at the source word. Pure functions;
// the popup window is the body plus the pointer strip on the word's side.

#include "platform/windows_lookup/inbox.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace glimmary::platform::windows_lookup::geometry {

inline constexpr double kMinimumBodyHeight = 320;
inline constexpr double kMeasurePadding = 2;
inline constexpr double kMaxPointerHeight = 8;
inline constexpr double kMaxPointerHalfWidth = 8;
inline constexpr double kPointerBaseInset = 4;
inline constexpr double kTipInset = 0.5;

// A rectangle in physical (root-window) pixels.
struct PhysicalFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PhysicalFrame&, const PhysicalFrame&) = default;
};

// The frame at `scale`, each value rounded to nearest (halves away from zero): "Invalid
// capture-time scale" or "Invalid native lookup frame".
std::expected<PhysicalFrame, std::string> physical_frame(const LogicalRect& frame, double scale);

// The body frame for a measured article height: the frame as given unless fitting to content;
// else min(frame height, max(ceil(h + 2), 320)), keeping the bottom edge when Above.
std::expected<LogicalRect, std::string> fitted_frame(const LogicalRect& frame,
                                                     FramePlacement placement, bool fit_to_content,
                                                     double measured_height);

enum class PointerSide : std::uint8_t { None, Top, Bottom };

// The pointer triangle, relative to the body's left edge (logical units).
struct Pointer {
  PointerSide side = PointerSide::None;
  double tip_x = 0;
  double base_left = 0;
  double base_right = 0;
  double height = 0;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// No pointer without a word; else the side, tip and base for the body, or "Invalid native
// pointer geometry", "Native lookup body overlaps its source word", "Native lookup has no
// horizontal source-word intersection".
std::expected<Pointer, std::string> pointer_geometry(const std::optional<LogicalRect>& word,
                                                     const LogicalRect& body);

// The whole placement of one fit.
struct PopupLayout {
  PhysicalFrame body;    // physical body frame
  PhysicalFrame window;  // body plus the pointer strip
  LogicalRect logical_body;
  Pointer pointer;
  double scale = 1;
  friend bool operator==(const PopupLayout&, const PopupLayout&) = default;
};

std::expected<PopupLayout, std::string> layout_popup(const NativeLookupPresentation& presentation,
                                                     const LogicalRect& body_frame);

}  // namespace glimmary::platform::windows_lookup::geometry
