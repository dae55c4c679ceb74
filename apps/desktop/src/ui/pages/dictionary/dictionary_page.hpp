#pragma once

// The dictionary library as the Dictionary and Lookup tabs show it: one display row per library
// pack with its status, action and why the action is blocked, the rows of the selected and
// installed dictionaries, and the filter of the Dictionary tab. Pure functions of the library,
// the running install or remove and the saved selection; nothing is cached.
//
//   auto model = dictionary_page::pack_action_labels(app.read(dictionaries), selected_ids);
//   model.rows[0].detail;   // "English → English · 113.5 MiB"

#include "dictionary/lifecycle.hpp"
#include "dictionary/runtime/scan.hpp"

#include <velm/app.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::dictionary::store {
class DictionaryStore;
}
namespace glimmary::settings::store {
class SettingsStore;
}

namespace glimmary::ui::dictionary_page {

// Installed (and current), Downloadable (NotInstalled) and UpdateAvailable (Outdated): the
// library's own status of a pack.
using DictionaryPackState = dictionary::runtime::DictionaryPackStatus;

// "Installed", "Downloadable", "Update available".
std::string_view pack_state_label(DictionaryPackState state);

enum class DictionaryPackAction : std::uint8_t { Install = 0, Remove = 1, Update = 2 };

// The word of the action in element ids: "install", "remove", "update".
std::string_view action_word(DictionaryPackAction action);
// "Install", "Remove", "Update"; busy: "Installing", "Removing", "Updating".
std::string_view action_label(DictionaryPackAction action, bool busy);

// Each tone has its own colour on the page.
enum class DictionaryStatusTone : std::uint8_t {
  Busy = 0,
  Installed = 1,
  Downloadable = 2,
  UpdateAvailable = 3,
};

enum class DictionaryStatusFilter : std::uint8_t { All = 0, Installed = 1, Available = 2 };

// "all", "installed", "available".
std::string_view status_filter_word(DictionaryStatusFilter filter);
// "All", "Installed", "Available".
std::string_view status_filter_label(DictionaryStatusFilter filter);

inline constexpr std::string_view kBusyHere = "Dictionary operation is already running.";
inline constexpr std::string_view kBusyElsewhere =
    "Wait for the active dictionary operation to finish.";
// A pack whose catalog entry publishes no checksum: its status and why its action is blocked.
inline constexpr std::string_view kNotAvailable = "Not available";
inline constexpr std::string_view kNotAvailableReason =
    "This dictionary is not available for download yet.";

struct DictionaryLibraryRow {
  std::string pack_id;
  std::string title;
  std::string source_language;
  std::string target_language;
  std::string detail;  // "{pair label} · {size text}"
  std::string status;
  std::string action_label;
  std::optional<std::string> blocked_reason;
  // False when the pack can be neither installed nor updated (no published checksum).
  bool available = true;
  DictionaryPackAction action = DictionaryPackAction::Install;
  std::optional<dictionary::lifecycle::DictionaryInstallProgress> install_progress;
  std::size_t position = 0;
  DictionaryPackState state = DictionaryPackState::NotInstalled;
  DictionaryStatusTone status_tone = DictionaryStatusTone::Downloadable;

  friend bool operator==(const DictionaryLibraryRow&, const DictionaryLibraryRow&) = default;
};

struct SelectedDictionaryRow {
  std::string dictionary_id;
  std::string title;
  std::string subtitle;  // "{pair label} · Installed"
  std::size_t position = 0;
  std::size_t count = 0;  // the number of selected rows

  friend bool operator==(const SelectedDictionaryRow&, const SelectedDictionaryRow&) = default;
};

struct DictionaryLibraryModel {
  std::vector<DictionaryLibraryRow> rows;
  std::vector<SelectedDictionaryRow> selected_rows;
  std::optional<std::string> issue;
  std::size_t installed_count = 0;  // Installed only; UpdateAvailable is not counted

  friend bool operator==(const DictionaryLibraryModel&, const DictionaryLibraryModel&) = default;
};

// The state of the library that the model is built from.
struct LibraryInputs {
  std::span<const dictionary::runtime::DictionaryLibraryEntry> library;
  const std::optional<dictionary::lifecycle::DictionaryInstallProgress>& active_install;
  const std::optional<std::string>& active_remove;
  const std::optional<std::string>& issue;
};

// The builder. `selected_ids` in their saved order.
DictionaryLibraryModel build_library_model(const LibraryInputs& inputs,
                                           std::span<const std::string> selected_ids);

// The builder over the store's current state.
DictionaryLibraryModel pack_action_labels(const dictionary::store::DictionaryStore& store,
                                          std::span<const std::string> selected_ids);

// Reads both stores and builds the model: the library from the dictionary store, the selection
// from the settings.
DictionaryLibraryModel library_rows(
    const velm::App& app, const velm::Entity<dictionary::store::DictionaryStore>& dictionaries,
    const velm::Entity<settings::store::SettingsStore>& settings);

// Whether an installed pack (current or with an update offered) looks words of `source` up with
// definitions in `target`.
bool serves_pair(const DictionaryLibraryModel& model, std::string_view source,
                 std::string_view target);

// What the Dictionary tab's filters hold: the search text as typed, the chosen language code
// (none for "All languages") and the status filter.
struct DictionaryRowFilter {
  std::string_view query;
  std::optional<std::string_view> language;
  DictionaryStatusFilter status = DictionaryStatusFilter::All;
};

// The query (trimmed of Unicode white space, lower-cased) against the lower-cased title, codes
// and English names of both languages; the status filter; the language code against either code
// exactly. All three must pass.
bool matches_query(const DictionaryLibraryRow& row, const DictionaryRowFilter& filter);

}  // namespace glimmary::ui::dictionary_page
