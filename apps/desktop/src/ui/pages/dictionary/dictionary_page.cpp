/*
 * Turns the library's entries, the running install or remove and the saved selection into display
 * rows, and answers questions about those rows. library_rows reads both stores and hands them
 * through pack_action_labels to build_library_model, which makes one row per entry and then looks
 * the selected ids up among those rows. serves_pair and matches_query work on the finished rows
 * alone, so they see a store change only once the model has been built again.
 */
#include "ui/pages/dictionary/dictionary_page.hpp"

#include "dictionary/store.hpp"
#include "settings/store.hpp"
#include "ui/kit/language_select.hpp"
#include "util/unicode_text.hpp"

#include <gm-dictionary/language.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::ui::dictionary_page {
namespace {

using dictionary::lifecycle::DictionaryInstallProgress;
using dictionary::runtime::DictionaryLibraryEntry;

// The return after the switch covers a value outside the enumerators. Without a default case the
// compiler can warn here when a state is added.
DictionaryPackAction action_of(DictionaryPackState state) {
  switch (state) {
    case DictionaryPackState::Installed:
      return DictionaryPackAction::Remove;
    case DictionaryPackState::NotInstalled:
      return DictionaryPackAction::Install;
    case DictionaryPackState::Outdated:
      return DictionaryPackAction::Update;
  }
  return DictionaryPackAction::Install;
}

DictionaryStatusTone tone_of(DictionaryPackState state) {
  switch (state) {
    case DictionaryPackState::Installed:
      return DictionaryStatusTone::Installed;
    case DictionaryPackState::NotInstalled:
      return DictionaryStatusTone::Downloadable;
    case DictionaryPackState::Outdated:
      return DictionaryStatusTone::UpdateAvailable;
  }
  return DictionaryStatusTone::Downloadable;
}

// operation_running speaks for the whole library, while busy speaks for this entry only. The row
// needs both to tell its own operation from one on another pack.
DictionaryLibraryRow make_row(const DictionaryLibraryEntry& entry, std::size_t position,
                              const LibraryInputs& inputs, bool operation_running) {
  const bool install_here =
      inputs.active_install.has_value() && inputs.active_install->pack_id == entry.id;
  const bool remove_here = inputs.active_remove.has_value() && *inputs.active_remove == entry.id;
  const bool busy = install_here || remove_here;

  DictionaryLibraryRow row;
  row.pack_id = entry.id;
  row.title = entry.title;
  row.source_language = entry.source_language;
  row.target_language = entry.target_language;
  row.detail = fmt::format(
      "{} · {}", language_select::pair_label(entry.source_language, entry.target_language),
      dictionary::lifecycle::size_text(entry.size_bytes));
  // A running operation replaces the stored status text. Remove is tested first, so it would win
  // if both named this pack.
  if (remove_here)
    row.status = "Removing";
  else if (install_here)
    row.status = dictionary::lifecycle::phase_label(*inputs.active_install);
  else
    row.status = std::string(pack_state_label(entry.status));
  // The action follows from the stored status even while the pack is busy, so an outdated pack
  // being worked on reads "Updating" and one not installed reads "Installing".
  row.action = action_of(entry.status);
  row.action_label = std::string(action_label(row.action, busy));
  // A pack that can never be verified is not offered: its install or update is blocked.
  row.available = entry.downloadable || row.action == DictionaryPackAction::Remove;
  // A busy pack keeps its progress text even when it is not downloadable.
  if (!row.available && !busy) row.status = std::string(kNotAvailable);
  // The most specific reason wins. While pack A installs, A says its own operation is running, a
  // pack that cannot be downloaded says it is not available, and the others say to wait. With no
  // reason set, the view enables the button.
  if (busy)
    row.blocked_reason = std::string(kBusyHere);
  else if (!row.available)
    row.blocked_reason = std::string(kNotAvailableReason);
  else if (operation_running)
    row.blocked_reason = std::string(kBusyElsewhere);
  // Set only for the pack being installed; the view picks the progress block and the taller row by
  // it.
  if (install_here) row.install_progress = inputs.active_install;
  // The index in the full library, not among the rows left after filtering.
  row.position = position;
  row.state = entry.status;
  row.status_tone = busy ? DictionaryStatusTone::Busy : tone_of(entry.status);
  return row;
}

// The needle must already be lower-cased, because only the text is lowered here.
bool contains_lowered(std::string_view text, std::string_view needle) {
  return util::unicode_text::to_lower(text).find(needle) != std::string::npos;
}

}  // namespace

std::string_view pack_state_label(DictionaryPackState state) {
  switch (state) {
    case DictionaryPackState::Installed:
      return "Installed";
    case DictionaryPackState::NotInstalled:
      return "Downloadable";
    case DictionaryPackState::Outdated:
      return "Update available";
  }
  return "Downloadable";
}

std::string_view action_word(DictionaryPackAction action) {
  switch (action) {
    case DictionaryPackAction::Install:
      return "install";
    case DictionaryPackAction::Remove:
      return "remove";
    case DictionaryPackAction::Update:
      return "update";
  }
  return "install";
}

std::string_view action_label(DictionaryPackAction action, bool busy) {
  switch (action) {
    case DictionaryPackAction::Install:
      return busy ? "Installing" : "Install";
    case DictionaryPackAction::Remove:
      return busy ? "Removing" : "Remove";
    case DictionaryPackAction::Update:
      return busy ? "Updating" : "Update";
  }
  return "Install";
}

std::string_view status_filter_word(DictionaryStatusFilter filter) {
  switch (filter) {
    case DictionaryStatusFilter::All:
      return "all";
    case DictionaryStatusFilter::Installed:
      return "installed";
    case DictionaryStatusFilter::Available:
      return "available";
  }
  return "all";
}

std::string_view status_filter_label(DictionaryStatusFilter filter) {
  switch (filter) {
    case DictionaryStatusFilter::All:
      return "All";
    case DictionaryStatusFilter::Installed:
      return "Installed";
    case DictionaryStatusFilter::Available:
      return "Available";
  }
  return "All";
}

// Rows keep the order of the library, and selected rows keep the order of the ids. The rows must
// be complete before the selection is resolved, since it is looked up in them and not in the
// library.
DictionaryLibraryModel build_library_model(const LibraryInputs& inputs,
                                           std::span<const std::string> selected_ids) {
  DictionaryLibraryModel model;
  const bool operation_running =
      inputs.active_install.has_value() || inputs.active_remove.has_value();
  model.rows.reserve(inputs.library.size());
  for (std::size_t i = 0; i < inputs.library.size(); ++i) {
    model.rows.push_back(make_row(inputs.library[i], i, inputs, operation_running));
    if (inputs.library[i].status == DictionaryPackState::Installed) ++model.installed_count;
  }

  for (const auto& id : selected_ids) {
    // Points into model.rows, which no longer grows at this stage, so the pointer stays valid.
    const DictionaryLibraryRow* found = nullptr;
    for (const auto& row : model.rows) {
      if (row.pack_id == id) {
        found = &row;
        break;
      }
    }
    // A pack with an update available is still installed, so it stays selectable.
    if (found == nullptr || found->state == DictionaryPackState::NotInstalled) continue;
    // The size before the push is the new row's position. For ids b, x, a with x missing from the
    // library, b gets 0 and a gets 1, leaving no gap for x.
    model.selected_rows.push_back(
        {found->pack_id, found->title,
         fmt::format("{} · Installed",
                     language_select::pair_label(found->source_language, found->target_language)),
         model.selected_rows.size(), 0});
  }
  // The count is filled in afterwards because skipped ids make it unknown until the loop ends; in
  // the example above both rows get 2.
  for (auto& row : model.selected_rows) row.count = model.selected_rows.size();

  model.issue = inputs.issue;
  return model;
}

DictionaryLibraryModel pack_action_labels(const dictionary::store::DictionaryStore& store,
                                          std::span<const std::string> selected_ids) {
  // The inputs hold references and a span, so they serve this call only; the model copies what it
  // keeps.
  return build_library_model(
      {store.runtime().library, store.active_install(), store.active_remove(), store.last_error()},
      selected_ids);
}

DictionaryLibraryModel library_rows(
    const velm::App& app, const velm::Entity<dictionary::store::DictionaryStore>& dictionaries,
    const velm::Entity<settings::store::SettingsStore>& settings) {
  const auto& ids = app.read(settings).settings().selected_dictionary_ids;
  return pack_action_labels(app.read(dictionaries), ids);
}

// Direction matters: a pack from en to de does not serve de to en. Codes must match exactly,
// including case.
bool serves_pair(const DictionaryLibraryModel& model, std::string_view source,
                 std::string_view target) {
  return std::ranges::any_of(model.rows, [&](const DictionaryLibraryRow& row) {
    return row.state != DictionaryPackState::NotInstalled && row.source_language == source &&
           row.target_language == target;
  });
}

bool matches_query(const DictionaryLibraryRow& row, const DictionaryRowFilter& filter) {
  // Lowered once here, as contains_lowered expects. A query of white space alone becomes empty and
  // filters nothing out.
  const auto needle =
      util::unicode_text::to_lower(util::unicode_text::trim_white_space(filter.query));
  if (!needle.empty()) {
    using gm_dictionary::SupportedLanguage;
    // One matching field is enough, anywhere within it. " EN " becomes "en", which finds the code
    // en but also a name such as French.
    const bool text_match =
        contains_lowered(row.title, needle) || contains_lowered(row.source_language, needle) ||
        contains_lowered(row.target_language, needle) ||
        contains_lowered(SupportedLanguage::display_name(row.source_language), needle) ||
        contains_lowered(SupportedLanguage::display_name(row.target_language), needle);
    if (!text_match) return false;
  }
  switch (filter.status) {
    case DictionaryStatusFilter::All:
      break;
    case DictionaryStatusFilter::Installed:
      if (row.state == DictionaryPackState::NotInstalled) return false;
      break;
    // An outdated pack counts as installed here, so it passes the Installed filter and fails this
    // one.
    case DictionaryStatusFilter::Available:
      if (row.state != DictionaryPackState::NotInstalled) return false;
      break;
  }
  // Either side of the pair may match, so choosing en keeps both en to de and de to en.
  if (filter.language)
    return row.source_language == *filter.language || row.target_language == *filter.language;
  return true;
}

}  // namespace glimmary::ui::dictionary_page
