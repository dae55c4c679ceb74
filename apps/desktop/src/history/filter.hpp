#pragma once

// The display record of one history entry, as the history list and the home page's recent words
// show it.

#include "history/store_database.hpp"
#include "rfc3339.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace glimmary::history::filter {

struct HistoryEntryRow {
  std::string term;
  std::string preview;        // one line standing for the result
  std::string language_pair;  // "English to Japanese"
  std::string source_label;   // the source application, or "Unknown app"
  std::string relative_time;  // "Just now", "5m ago", "3h ago", "Mar 4", "Mar 4, 2025"
  std::string subtitle;       // "{source_label} - {relative_time}"
  std::filesystem::path thumbnail_path;
  std::uint64_t entry_id = 0;

  friend bool operator==(const HistoryEntryRow&, const HistoryEntryRow&) = default;
};

// "{} to {}" of the English names of both languages (the code itself for one not in the table).
std::string language_pair_label(std::string_view source, std::string_view target);

// The row of `entry`, its relative time measured against `now` (both UTC).
HistoryEntryRow entry_row(const store::HistoryEntry& entry, rfc3339::UtcTime now);

}  // namespace glimmary::history::filter
