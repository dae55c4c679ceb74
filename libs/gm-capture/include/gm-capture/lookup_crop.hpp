#pragma once

// The captured monitor image with the rectangle round the pointer. Its RGBA bytes and its PNG
// are made on first use, at most once each, whichever holder (recognition, the AI request, the
// debug page) asks first; concurrent askers wait for that one result. Shared by std::shared_ptr
// and never changed after construction except for those two cells.

#include "gm-capture/image.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace gm_capture {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class LookupCrop {
 public:
  // x, y, width, height: the rectangle in pixels of `image`. No pixel work is done here.
  LookupCrop(image::CapturedImage image, double x, double y, double width, double height);
  LookupCrop(const LookupCrop&) = delete;
  LookupCrop& operator=(const LookupCrop&) = delete;

  const image::CapturedImage& image() const { return image_; }
  double x() const { return x_; }
  double y() const { return y_; }
  double width() const { return width_; }
  double height() const { return height_; }

  // The crop's rows, width × 4 bytes each; null when the rectangle or image is invalid (logged
  // once, on the first call).
  SharedBytes rgba() const;
  // A fresh copy of the crop as an image; nothing when rgba() is null.
  std::optional<image::RgbaImage> rgba_image() const;
  // The crop as a PNG file (RGBA, 8 bits per channel); null when there are no pixels or the
  // encoding failed (logged once).
  SharedBytes png() const;

 private:
  image::CapturedImage image_;
  double x_, y_, width_, height_;
  mutable std::once_flag rgba_once_;
  mutable SharedBytes rgba_;
  mutable std::once_flag png_once_;
  mutable SharedBytes png_;
};

// PNG bytes of a packed RGBA picture: fast deflate, adaptive row filters, no extra chunks.
// The error is the encoder's message.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const image::RgbaImage& image);

}  // namespace gm_capture
