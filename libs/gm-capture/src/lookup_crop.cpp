/*
 * Keeps a captured picture together with a crop rectangle and produces the crop's RGBA bytes and
 * PNG on first request. png() works on the copy made by rgba_image(), which in turn calls rgba(),
 * where extract cuts out the rectangle. The two results have separate once flags, so concurrent
 * callers wait for a single computation and then share one constant buffer. A failure in
 * extraction or encoding is logged and leaves the pointer null, and later calls return that null
 * without trying again.
 */
#include "gm-capture/lookup_crop.hpp"

#include "gm-log/log.hpp"

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <new>

namespace gm_capture {
namespace {

// The crop belongs to the application's platform layer; its events say so.
constexpr std::string_view kTarget = "glimmary_desktop::platform::lookup_crop";

std::uint32_t truncate_u32(double value) {
  // Negative values and NaN both fail this comparison and give 0.
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::expected<std::vector<std::uint8_t>, CaptureError> extract(const image::CapturedImage& image,
                                                               double x, double y, double width,
                                                               double height) {
  if (auto checked = image::check_rgba(image.width(), image.height(), image.bytes().size());
      !checked) {
    return std::unexpected(checked.error());
  }
  const double right = x + width;
  const double bottom = y + height;
  // The sums are tested for finiteness too, since two finite doubles can add up to infinity. A
  // width or height below 1 is refused because it would truncate to no pixels.
  const bool inside = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) &&
                      std::isfinite(height) && std::isfinite(right) && std::isfinite(bottom) &&
                      width >= 1.0 && height >= 1.0 && x >= 0.0 && y >= 0.0 &&
                      right <= static_cast<double>(image.width()) &&
                      bottom <= static_cast<double>(image.height());
  if (!inside) {
    return std::unexpected(
        CaptureError::capture_failed("Crop region is outside the captured image"));
  }
  // Truncating cannot move the rectangle out of the image, because the whole parts never add up to
  // more than x + width. With x = 10.5 and width = 100.7, columns 10 to 109 are copied.
  const std::uint32_t crop_width = truncate_u32(width);
  const std::uint32_t crop_height = truncate_u32(height);
  const std::uint32_t column = truncate_u32(x);
  const std::uint32_t row = truncate_u32(y);
  std::vector<std::uint8_t> bytes;
  try {
    // Reserving up front turns a failed allocation into an error value. It also means copy_rows
    // appends without reallocating.
    bytes.reserve(std::size_t{crop_width} * crop_height * 4);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(
        CaptureError::capture_failed(fmt::format("Could not allocate crop: {}", e.what())));
  } catch (const std::length_error& e) {
    return std::unexpected(
        CaptureError::capture_failed(fmt::format("Could not allocate crop: {}", e.what())));
  }
  image::copy_rows(image.bytes(), image.width(), column, row, crop_width, crop_height, bytes);
  return bytes;
}

// libpng reports errors by longjmp; this frame holds nothing that needs unwinding between
// setjmp and the jump, and the output vector belongs to the caller.
struct PngWrite {
  // Not owned; it points at the vector in encode_png, which outlives the write.
  std::vector<std::uint8_t>* out;
  char message[256];
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWrite*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

// Output goes to a vector, so there is nothing to flush. An explicit callback takes the place of
// libpng's default one, which expects a FILE.
void png_flush_nothing(png_structp) {}

void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWrite*>(png_get_error_ptr(png));
  // The text must be copied before the jump, and anything beyond 255 characters is cut. libpng
  // requires that an error handler does not return.
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// Returns false with state.message set on failure.
bool write_png(PngWrite& state, const image::RgbaImage& image) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_ignore_warning);
  if (png == nullptr) {
    std::snprintf(state.message, sizeof(state.message), "%s", "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    // No jump target has been set yet, so this failure is cleaned up by hand.
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(state.message, sizeof(state.message), "%s", "cannot create the PNG header");
    return false;
  }
  // An error in any libpng call below lands here a second time with a nonzero value. png and info
  // are not modified after this point, so their values are still defined after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &state, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Favours encoding time over file size.
  png_set_compression_level(png, Z_BEST_SPEED);
  // Lets libpng choose among the filter types for each row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{image.width} * 4;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // Rows are packed without padding, so row r starts at r * width * 4.
    png_write_row(png, image.pixels.data() + row * stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const image::RgbaImage& image) {
  // write_png reads height full rows without checking the buffer, so a short one must be refused
  // here. A longer buffer is accepted and its tail ignored.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return std::unexpected(std::string("image has no pixels to encode"));
  }
  std::vector<std::uint8_t> out;
  PngWrite state{&out, {}};
  // On failure out may hold part of a file; it is discarded and only the message is returned.
  if (!write_png(state, image)) return std::unexpected(std::string(state.message));
  return out;
}

LookupCrop::LookupCrop(image::CapturedImage image, double x, double y, double width, double height)
    : image_(std::move(image)), x_(x), y_(y), width_(width), height_(height) {}

SharedBytes LookupCrop::rgba() const {
  std::call_once(rgba_once_, [this] {
    auto bytes = extract(image_, x_, y_, width_, height_);
    if (!bytes) {
      gm_log::warn(kTarget, "Failed to extract lookup crop RGBA",
                   {{"operation", "lookup_crop_rgba"}, {"error", bytes.error().display()}});
      // Returning normally still completes the once flag, so a failed extraction is neither
      // repeated nor logged twice.
      return;
    }
    rgba_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  });
  return rgba_;
}

std::optional<image::RgbaImage> LookupCrop::rgba_image() const {
  const SharedBytes bytes = rgba();
  if (!bytes) return std::nullopt;
  // Truncates the size exactly as extract does, so the dimensions match the byte count. The shared
  // buffer is copied because RgbaImage owns its pixels.
  return image::RgbaImage::from_buffer(truncate_u32(width_), truncate_u32(height_),
                                       std::vector<std::uint8_t>(*bytes));
}

SharedBytes LookupCrop::png() const {
  std::call_once(png_once_, [this] {
    // Calls rgba() inside this once block, which works because that one uses a different flag.
    auto image = rgba_image();
    // No log entry here, since rgba() has already reported a failed extraction.
    if (!image) return;
    auto encoded = encode_png(*image);
    if (!encoded) {
      gm_log::warn(kTarget, "Failed to encode lookup crop to PNG",
                   {{"operation", "lookup_crop_encode"}, {"error", encoded.error()}});
      return;
    }
    png_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  });
  return png_;
}

}  // namespace gm_capture
