#pragma once

// The display model of one stored lookup: what the history detail and the feedback attachment
// show of it, copied out of the entry so that it stays valid when the history changes.

#include "history/store.hpp"
#include "lookup/presentation.hpp"
#include "util/rfc3339.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::ui {

struct HistoryDetailDictionary {
  std::string title;
  lookup::presentation::ArticleView senses;
  std::string answer_lines;
  friend bool operator==(const HistoryDetailDictionary&, const HistoryDetailDictionary&) = default;
};

struct HistoryEntryDetail {
  std::string term;
  std::string captured_label;
  std::filesystem::path capture_path;
  std::string language_pair;
  std::vector<HistoryDetailDictionary> dictionary_items;
  std::optional<std::string> source_label;
  std::optional<history::store::HistoryAiContext> ai_context;
  std::uint64_t entry_id = 0;

  // Never fails; `now` is the UTC instant the caller reads when it builds the detail.
  static HistoryEntryDetail from_entry(const history::store::HistoryEntry& entry,
                                       util::rfc3339::UtcTime now);
};

// "Mar 3, 14:05" in the year of `now`, else "Dec 28, 2024, 9:07"; UTC clock time.
std::string captured_label(util::rfc3339::UtcTime captured_at, util::rfc3339::UtcTime now);

}  // namespace glimmary::ui
