#pragma once

// The history folder's file rules: image file names, the two image paths, atomic private file
// writes, removal and folder reset, and the stored text of a capture time.

#include "history/store_answer.hpp"
#include "history/store_error.hpp"
#include "util/rfc3339.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace glimmary::history::store {

inline constexpr std::string_view kCaptureFolder = "capture";
inline constexpr std::string_view kThumbnailFolder = "thumbnails";

// One portable path component (no NUL, "/", "\", ":", no surrounding white space) ending in
// ".webp" (byte for byte).
std::expected<void, HistoryError> validate_image_filename(std::string_view filename);

// The name's path inside "capture" / "thumbnails" of the history folder; nothing is touched.
std::expected<std::filesystem::path, HistoryError> capture_path(
    const std::filesystem::path& history_dir, std::string_view filename);
std::expected<std::filesystem::path, HistoryError> thumbnail_path(
    const std::filesystem::path& history_dir, std::string_view filename);

// Writes `{name}.{pid}.tmp` beside the target (mode 0600), then renames it over the target. On
// failure the temporary file is removed and nothing else changes. No flush before the rename.
std::expected<void, HistoryError> write_file_atomically(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes);
// A missing file counts as removed.
std::expected<void, HistoryError> remove_file_if_present(const std::filesystem::path& path);
// Removes the folder with its content (missing counts as removed) and makes it again, private.
std::expected<void, HistoryError> reset_directory(const std::filesystem::path& dir);

// RFC 3339 in UTC with "+00:00", the fraction in 0, 3, 6 or 9 digits.
std::string format_captured_at(util::rfc3339::UtcTime time);

// The normalised text, or InvalidEntry with `label` as its reason. `label` must be a literal.
template <std::size_t N>
std::expected<std::string, HistoryError> required_text(std::string_view text,
                                                       const char (&label)[N]) {
  auto normalized = normalize_text(std::string(text));
  if (!normalized) return std::unexpected(HistoryError::invalid_entry(label));
  return std::move(*normalized);
}

}  // namespace glimmary::history::store
