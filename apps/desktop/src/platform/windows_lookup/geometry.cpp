#include "platform/windows_lookup/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace glimmary::platform::windows_lookup::geometry {

std::expected<PhysicalFrame, std::string> physical_frame(const LogicalRect& frame, double scale) {
  if (!std::isfinite(scale) || !(scale > 0)) {
    return std::unexpected(std::string("Invalid capture-time scale"));
  }
  const auto convert = [&](double value, std::int32_t& out) {
    // std::round rounds halves away from zero.
    const double rounded = std::round(value * scale);
    if (!std::isfinite(rounded) ||
        rounded < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
      return false;
    }
    out = static_cast<std::int32_t>(rounded);
    return true;
  };
  PhysicalFrame out;
  if (!convert(frame.x, out.x) || !convert(frame.y, out.y) || !convert(frame.width, out.width) ||
      !convert(frame.height, out.height) || out.width <= 0 || out.height <= 0) {
    return std::unexpected(std::string("Invalid native lookup frame"));
  }
  return out;
}

std::expected<LogicalRect, std::string> fitted_frame(const LogicalRect& frame,
                                                     FramePlacement placement, bool fit_to_content,
                                                     double measured_height) {
  if (!fit_to_content) return frame;
  if (!std::isfinite(measured_height) || measured_height < 0) {
    return std::unexpected(std::string("Invalid measured native article height"));
  }
  const double padded = measured_height + kMeasurePadding;
  if (!std::isfinite(padded)) return std::unexpected(std::string("Invalid native content fit"));
  const double height = std::min(frame.height, std::max(std::ceil(padded), kMinimumBodyHeight));
  LogicalRect out = frame;
  // Only bit 0 of the placement is read.
  if ((static_cast<std::uint8_t>(placement) & 1U) != 0) out.y = frame.y + frame.height - height;
  out.height = height;
  return out;
}

std::expected<Pointer, std::string> pointer_geometry(const std::optional<LogicalRect>& word,
                                                     const LogicalRect& body) {
  if (!word) return Pointer{};
  const double sx = word->x, sy = word->y, sw = word->width, sh = word->height;
  const double bx = body.x, by = body.y, bw = body.width, bh = body.height;
  for (const double v : {sx, sy, sw, sh, bx, by, bw, bh}) {
    if (!std::isfinite(v)) return std::unexpected(std::string("Invalid native pointer geometry"));
  }
  if (!(bw > 8) || !(bh > 2) || !(sw > 0) || !(sh > 0)) {
    return std::unexpected(std::string("Invalid native pointer geometry"));
  }
  Pointer pointer;
  double gap = by - (sy + sh);
  if (gap > 0) {
    pointer.side = PointerSide::Top;
  } else {
    gap = sy - (by + bh);
    if (!(gap > 0)) {
      return std::unexpected(std::string("Native lookup body overlaps its source word"));
    }
    pointer.side = PointerSide::Bottom;
  }
  const double lo = std::max(sx - bx, kTipInset);
  const double hi = std::min(sx + sw - bx, bw - kTipInset);
  if (lo > hi) {
    return std::unexpected(std::string("Native lookup has no horizontal source-word intersection"));
  }
  pointer.tip_x = std::clamp(sx + sw / 2 - bx, lo, hi);
  const double half = std::min((bw - 8) / 2, kMaxPointerHalfWidth);
  const double centre =
      std::clamp(pointer.tip_x, kPointerBaseInset + half, bw - kPointerBaseInset - half);
  pointer.base_left = centre - half;
  pointer.base_right = centre + half;
  pointer.height = std::min(gap, kMaxPointerHeight);
  return pointer;
}

std::expected<PopupLayout, std::string> layout_popup(const NativeLookupPresentation& presentation,
                                                     const LogicalRect& body_frame) {
  auto body = physical_frame(body_frame, presentation.scale);
  if (!body) return std::unexpected(body.error());
  const double s = presentation.scale;
  PopupLayout layout;
  layout.scale = s;
  layout.body = *body;
  // The body snaps to whole physical pixels.
  layout.logical_body = {body->x / s, body->y / s, body->width / s, body->height / s};
  auto pointer = pointer_geometry(presentation.word_frame, layout.logical_body);
  if (!pointer) return std::unexpected(pointer.error());
  layout.pointer = *pointer;
  // The window holds the body and the pointer strip; there is no window behind a bubble here.
  const auto strip = static_cast<std::int32_t>(std::ceil(pointer->height * s));
  layout.window = *body;
  if (pointer->side == PointerSide::Top) {
    layout.window.y -= strip;
    layout.window.height += strip;
  } else if (pointer->side == PointerSide::Bottom) {
    layout.window.height += strip;
  }
  return layout;
}

}  // namespace glimmary::platform::windows_lookup::geometry
