#pragma once

// Recording a finished lookup: the lookup run becomes a prepared entry (answer record, the full
// screenshot and a thumbnail as lossless WebP, the pointer in screenshot pixels), which is
// inserted, and the whole list is read back. Runs as a background job, one at a time.
//
//   auto outcome = record_job(std::make_unique<LookupRun>(run.to_snapshot()), database, 42);
//   if (outcome.kind == RecordOutcome::Kind::Saved) show(outcome.entries);

#include "history/store.hpp"
#include "lookup/model.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace glimmary::history::recording {

inline constexpr std::uint32_t kThumbnailWidth = 240;
inline constexpr std::uint32_t kThumbnailHeight = 135;
// The largest side libwebp encodes.
inline constexpr std::uint32_t kWebpMaxSide = 16383;
inline constexpr std::string_view kMonitorName = "Screen capture";

struct RecordOutcome {
  enum class Kind { Skipped, Saved, Failed };
  Kind kind = Kind::Skipped;
  std::vector<store::HistoryEntry> entries;  // Saved
  std::uint64_t snapshot_id = 0;             // Saved
  std::string error;                         // Failed

  static RecordOutcome skipped() { return {}; }
  static RecordOutcome saved(std::vector<store::HistoryEntry> entries, std::uint64_t snapshot_id) {
    return {Kind::Saved, std::move(entries), snapshot_id, {}};
  }
  static RecordOutcome failed(std::string error) { return {Kind::Failed, {}, 0, std::move(error)}; }
};

// The error of preparing an entry, before anything is written.
struct RecordError {
  struct Capture {
    std::string text;
  };
  std::variant<Capture, store::HistoryError> value;
  // "history capture error: {}", or the history error's own text.
  std::string display() const;
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Fits the 240 × 135 box without up-scaling; each side at least 1.
ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// Triangle-filter resize of packed RGBA, vertical pass first, whose support widens with the
// reduction. `rgba` holds at least width × height × 4 bytes.
std::vector<std::uint8_t> resize_rgba(std::span<const std::uint8_t> rgba, ImageSize from,
                                      ImageSize to);

// A complete lossless WebP file of the picture (alpha included, colour under transparent
// pixels kept). Sides from 1 to 16383; anything else, or an encoder failure, stops the process.
std::vector<std::uint8_t> encode_webp(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height);

struct CursorPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const CursorPoint&, const CursorPoint&) = default;
};

// The cursor from the capture's screen region onto its crop rectangle. A region side of zero (or
// any non-finite result) maps that coordinate to the crop's origin.
CursorPoint map_cursor(const lookup::snapshot::ImageCapture& capture,
                       lookup::snapshot::Cursor cursor);

// Whether a run carries anything the history keeps: a found dictionary lookup, or an AI answer
// with a non-blank translation, explanation or entry, or any alternative.
bool has_durable_content(const lookup::model::LookupRun& run);

RecordOutcome save_lookup(std::uint64_t entry_id, lookup::model::LookupRun snapshot,
                          store::HistoryDatabase& database, std::string source_language,
                          std::string target_language);

// The background job of one record; owns the run and its database reference until it ends.
RecordOutcome record_job(std::unique_ptr<lookup::model::LookupRun> snapshot,
                         std::shared_ptr<store::HistoryDatabase> database, std::uint64_t entry_id);

}  // namespace glimmary::history::recording
