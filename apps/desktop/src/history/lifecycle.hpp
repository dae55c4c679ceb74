#pragma once

// Opening the history store once per run: the history folder beside the settings file with its
// two image folders, store.db and its schema, the optional sample history, and the first load;
// and the language pair label that the history page and the export share.

#include "history/store.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::history::lifecycle {

// The open never fails as a whole: the error text and the missing database say what went wrong.
struct HistoryOpenOutcome {
  std::vector<store::HistoryEntry> entries;
  std::optional<std::string> error;
  std::shared_ptr<store::HistoryDatabase> database;  // null when the store could not be opened
};

// Blocking; runs as the open job off the main thread.
HistoryOpenOutcome open_history_store(const std::filesystem::path& settings_path,
                                      bool sample_history);

// "English to Japanese": the English names of both codes; a code the language table does not
// hold shows as itself.
std::string language_pair_label(std::string_view source_code, std::string_view target_code);

}  // namespace glimmary::history::lifecycle
