#pragma once

// The other half of a word broken across lines when it lies outside the crop. A paragraph or a
// terminal wider than half the crop puts the start of the next line left of the crop (for a
// word that ends its line with a hyphen) or the end of the previous line right of it (for a
// word that starts its line). The line boxes of the crop say where that line runs; a strip of
// the captured monitor along it is read (one small detection and one recognition of the strip's
// line end), never a whole second crop.
//
//   auto plan = line_break::plan(words, cursor, lines, crop_area, monitor_w, monitor_h);
//   halves = plan.marks;
//   if (plan.strip) { detect the strip; auto box = line_break::line_end_box(...);
//                     recognise box; halves.after or halves.before = line_break::half_of(...); }

#include "dictionary/runtime/term_selection.hpp"

#include <gm-capture/lookup_capture.hpp>
#include <gm-ocr/detect.hpp>
#include <gm-ocr/recognize.hpp>
#include <gm-screen-text/screen_text.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace glimmary::lookup::line_break {

// A rectangle in pixels of the captured monitor picture.
using Area = gm_capture::lookup_capture::CropRect;

enum class Side {
  Next,     // the start of the line below, left of the crop
  Previous  // the end of the line above, right of the crop
};

struct Strip {
  Side side = Side::Next;
  Area area;  // monitor pixels
  // The line runs on into the crop; else (a short last line wholly beside the crop) its row is
  // the pointer's line's pitch on from it.
  bool line_in_crop = true;
  friend bool operator==(const Strip&, const Strip&) = default;
};

struct Plan {
  dictionary::runtime::OutsideHalves marks;  // which neighbouring line the crop cuts
  std::optional<Strip> strip;                // where its missing half lies, when on the monitor
  // The pointer's word ends its line but no hyphen was read after it: the recogniser often
  // drops a line's last hyphen, so the word's end (crop pixels) is read again on its own first.
  std::optional<gm_ocr::detect::DetectedBox> recheck;
};

// Whether the pointer's word (words[cursor]) has a half outside the crop and where to read it.
// `lines` are the crop's recognised lines (a word's `line` indexes them), `crop` the crop in
// monitor pixels and the monitor picture `monitor_width` × `monitor_height`.
Plan plan(const std::vector<gm_screen_text::ObservedWord>& words, std::size_t cursor,
          std::span<const gm_ocr::recognize::RecognizedLine> lines, Area crop,
          std::uint32_t monitor_width, std::uint32_t monitor_height);

// Of the boxes detected in the strip (strip pixels), the end of the line that runs on into the
// crop: its start for Next, its end for Previous, at most a few words long. Nothing when the
// line runs on past the strip's far end (unless that is the monitor's edge) or no box meets the
// strip's crop side.
std::optional<gm_ocr::detect::DetectedBox> line_end_box(
    std::span<const gm_ocr::detect::DetectedBox> boxes, const Strip& strip,
    std::uint32_t monitor_width);

// The half in the recognised line end: its first word when it starts in lower case (Next), or
// its last word when a hyphen follows it (Previous).
std::optional<std::string> half_of(const gm_ocr::recognize::RecognizedLine& line, Side side,
                                   std::uint32_t strip_width, std::uint32_t strip_height);

}  // namespace glimmary::lookup::line_break
