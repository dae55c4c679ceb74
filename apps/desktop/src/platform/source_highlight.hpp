#pragma once

// The source highlight: a translucent yellow rectangle over the word a lookup window is about. It
// is a top-most window that never takes focus and lets every click through. Each lookup adapter
// session owns one SourceHighlight and shows, moves and destroys it with the operations below.

#include "lookup/model.hpp"

#include "gm-screen-text/screen_text.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace glimmary::platform::source_highlight {

inline constexpr std::string_view kWindowTitle = "Glimmary Source Highlight";
inline constexpr std::string_view kWindowClass = "Glimmary.SourceHighlight";

// A rectangle in physical desktop pixels.
struct PhysicalRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// The word rectangle (logical pixels) at `scale`: left and top rounded down, right and bottom up,
// each saturated to the 32-bit signed range (not-a-number gives 0).
PhysicalRect physical_rect(double x, double y, double width, double height, double scale);

// The window-system side of one highlight window.
class HighlightBackend {
 public:
  virtual ~HighlightBackend() = default;
  // Creates the (not yet shown) window at the rectangle.
  virtual std::expected<void, std::string> create_window(const PhysicalRect& rect) = 0;
  // Moves the window there, above all others, shown, without activating it.
  virtual std::expected<void, std::string> place_window(const PhysicalRect& rect) = 0;
  // Destroys the window; on error it still exists and a later call tries again.
  virtual std::expected<void, std::string> destroy_window() = 0;
};

// The X11 highlight window of this desktop (Qt's X11 connection).
std::unique_ptr<HighlightBackend> x11_backend();

// The word's rectangle in desktop logical pixels.
using WordRect = gm_screen_text::CropRect;

class SourceHighlight {
 public:
  // Created empty; the window is made at the first show.
  explicit SourceHighlight(std::unique_ptr<HighlightBackend> backend = x11_backend());
  SourceHighlight(SourceHighlight&&) noexcept = default;
  SourceHighlight& operator=(SourceHighlight&&) noexcept = default;
  // The owner destroys it first (and must see that succeed); this is the last resort.
  ~SourceHighlight();

  // The physical close: destroys the window when one exists. On error the window stays recorded,
  // so a later destroy tries it again.
  std::expected<void, std::string> destroy();

  bool has_window() const { return window_; }
  bool shown() const { return shown_; }
  const WordRect& shown_rect() const { return shown_rect_; }
  double shown_scale() const { return shown_scale_; }

 private:
  friend std::expected<void, std::string> show_word(SourceHighlight&,
                                                    const std::optional<WordRect>&,
                                                    std::optional<double>, std::uint64_t);
  std::unique_ptr<HighlightBackend> backend_;
  bool window_ = false;
  bool shown_ = false;
  WordRect shown_rect_;
  double shown_scale_ = 0;
};

// Shows, moves or (for a run without a word or word rectangle) destroys the highlight for the
// run. Errors: "Source highlight has no capture-time display mapping", "Invalid source highlight
// scale", or the window system's error.
std::expected<void, std::string> show(SourceHighlight& highlight,
                                      const lookup::model::LookupRun& run);

// The same from the run's parts: the word rectangle (none: no word), the capture-time scale of
// the captured display (none: no display recorded) and the snapshot id for the log.
std::expected<void, std::string> show_word(SourceHighlight& highlight,
                                           const std::optional<WordRect>& word,
                                           std::optional<double> scale, std::uint64_t snapshot_id);

// Destroys the highlight and logs a failure; the caller goes on.
void teardown(SourceHighlight& highlight);

}  // namespace glimmary::platform::source_highlight
