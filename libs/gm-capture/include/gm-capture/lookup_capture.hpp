#pragma once

// The capture of the trigger display: the monitor recorded at the trigger is grabbed whole,
// after checking that it is still there unchanged, and checked again after the grab; the crop
// round the pointer is sized from the monitor's scale so it covers about the same logical area
// on every monitor (480 × 270 logical units, at most 960 pixels a side).

#include "gm-capture/error.hpp"
#include "gm-capture/lookup_crop.hpp"
#include "gm-capture/platform/windows.hpp"
#include "gm-capture/screen.hpp"

#include <cstdint>
#include <expected>
#include <memory>

namespace gm_capture::lookup_capture {

struct TriggerDisplayCapture {
  std::shared_ptr<LookupCrop> crop;  // RGBA and PNG not made yet
  Point origin;                      // the crop's top-left corner, desktop logical units
  Size size;                         // the crop's size, desktop logical units
};

// The crop rectangle in pixels of a picture of image_width × image_height.
struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};
CropRect crop_rect(const TriggerSnapshot& trigger, std::uint32_t image_width,
                   std::uint32_t image_height);

// Runs on the calling thread without suspending.
std::expected<TriggerDisplayCapture, CaptureError> capture_trigger_display(
    screen::Screen& screen, const TriggerSnapshot& trigger);
// The same on the default X display ($DISPLAY), through a capture connection that this thread
// holds for itself while it captures and that is kept for the next capture.
std::expected<TriggerDisplayCapture, CaptureError> capture_trigger_display(
    const TriggerSnapshot& trigger);

}  // namespace gm_capture::lookup_capture
