#pragma once

// Opening the history store once per run: the history folder beside the settings file with its
// two image folders, store.db and its schema, the optional sample history, and the first load.

#include "history/store.hpp"

#include <velm/sync.hpp>

#include <chrono>
#include <cstddef>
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

// How often the open tries again while another process holds store.db locked (each try waits
// up to the connection's busy timeout of 5 s itself), and the waits between tries, doubling.
struct OpenRetry {
  std::size_t attempts = 6;
  std::chrono::milliseconds first_delay{250};
  std::chrono::milliseconds max_delay{4000};
};

// Blocking; runs as the open job off the main thread. `cancel` (the quit) ends the waits between
// tries at once. After the load, capture, thumbnail and temporary files that no row names and
// that are older than store::kOrphanMinAge are removed.
HistoryOpenOutcome open_history_store(const std::filesystem::path& settings_path,
                                      bool sample_history,
                                      const velm::CancellationToken& cancel = {},
                                      const OpenRetry& retry = {});

// "English to German": the English names of the two codes, a code the language table does not
// hold as itself. The history page and the export show the same label.
std::string language_pair_label(std::string_view source_language, std::string_view target_language);

}  // namespace glimmary::history::lifecycle
