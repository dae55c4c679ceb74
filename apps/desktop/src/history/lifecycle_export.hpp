#pragma once

// The history export: every stored entry written into one file the user chose, as CSV, as JSON
// or as an Anki package. It runs as the history store's operation job, off the main thread; the
// destination comes from the page's save dialog and is used exactly as given.
//
//   auto result = lifecycle::export_history(*database, HistoryExportFormat::Csv, "/tmp/h.csv");
//   // result->count == 3, or result.error() == "No history entries to export."

#include "history/store.hpp"
#include "history/store_service.hpp"

#include <gm-anki-apkg/deck.hpp>
#include <gm-dictionary/lookup_record.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::history::lifecycle {

using store::HistoryExportFormat;
using store::HistoryExportResult;
using store::HistoryExportSummary;

inline constexpr std::string_view kNoEntriesToExport = "No history entries to export.";

// Loads the entries afresh and writes them in the chosen format; the failure is the text the
// page shows unchanged.
HistoryExportResult export_history(store::HistoryDatabase& database, HistoryExportFormat format,
                                   const std::filesystem::path& destination);

// The document written beside the destination to a new private (0600) file named like the
// destination with its extension replaced by six random characters and "tmp"
// ("glimmary-history.Ab3xY9.tmp" for "glimmary-history.csv"), then renamed over the
// destination. A failure leaves an earlier destination file untouched and removes the
// temporary file; no other file is ever touched.
std::expected<void, std::string> write_export_file(const std::filesystem::path& destination,
                                                   std::string_view bytes);

// ---------------------------------------------------------------- CSV

// The header and one row per entry, in the order given; every data cell formula-guarded.
std::expected<std::string, std::string> export_csv(
    std::span<const store::HistoryExportEntry> entries);
// The cell with an apostrophe in front when its first character after leading white space and
// control characters is = - + or @; otherwise unchanged.
std::string guard_formula_cell(std::string_view cell);
// The compact JSON array of the dictionary results (the CSV "dictionaries" column).
std::string dictionaries_json(std::span<const store::HistoryDictionaryResult> dictionaries);

// ---------------------------------------------------------------- JSON

// The pretty array of entry objects, ending in one line feed, or
// "failed to serialize history export: {}".
std::expected<std::string, std::string> export_json(
    std::span<const store::HistoryExportEntry> entries);

// ---------------------------------------------------------------- Anki

// One note per entry in a deck named "Glimmary", written as a package at the destination, or
// "failed to write Anki package: {}".
std::expected<void, std::string> export_anki(std::span<const store::HistoryEntry> entries,
                                             const std::filesystem::path& destination);
gm_anki_apkg::AnkiNote anki_note_for_entry(const store::HistoryEntry& entry);
// The distinct trimmed texts of one result's matched entries (headword, then per applicable
// sense its part of speech, equivalents, definitions and examples), one per line.
std::string dictionary_answer_text(std::span<const gm_dictionary::DictionaryEntry> entries);
// The first equivalent or definition of the first dictionary result that matched anything, else
// that result's first headword; nothing when no result matched.
std::optional<std::string> primary_dictionary_text(
    std::span<const store::HistoryDictionaryResult> dictionaries);
// The capture file's bytes; nothing when it is missing or empty, and a warning besides when it
// cannot be read.
std::optional<std::vector<std::uint8_t>> read_capture_for_anki(const store::HistoryEntry& entry);
// "Mar 5, 2026": the UTC date of the capture.
std::string anki_capture_date(util::rfc3339::UtcTime captured_at);

}  // namespace glimmary::history::lifecycle
