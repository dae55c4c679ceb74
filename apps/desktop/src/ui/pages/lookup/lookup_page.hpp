#pragma once

// The Lookup tab's page: the two lookup languages, the AI Context switch with its account prompt,
// the ordered list of selected offline dictionaries and the picker that adds one, described from
// the page's model (lookup_page_model.hpp). The page keeps no copy of a setting: each render
// reads the stores, and each change is a store command.

#include "account/store.hpp"
#include "dictionary/store.hpp"
#include "settings/store.hpp"
#include "ui/kit/elements.hpp"
#include "ui/pages/dictionary/dictionary_page.hpp"
#include "ui/pages/lookup/dictionary_picker.hpp"
#include "ui/pages/lookup/lookup_page_model.hpp"

#include <velm/app.hpp>

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::lookup_page {

// Emitted by the picker's "Browse dictionaries": the main window shows its Dictionary tab.
struct BrowseDictionariesRequested {};

// The MIME type that carries a dragged row's dictionary id.
inline constexpr const char* kRowDragMime = "application/x-glimmary-dictionary-row";

// The drag preview of a row: the grip icon and the title.
std::unique_ptr<QWidget> render_drag_preview(std::string_view title);
// What a picker list shows when its search matches nothing.
Element picker_empty_state(std::string_view text);

class LookupPage {
 public:
  LookupPage(velm::Entity<settings::store::SettingsStore> settings,
             velm::Entity<dictionary::store::DictionaryStore> dictionaries,
             velm::Entity<account::store::AccountStore> account)
      : settings_(std::move(settings)),
        dictionaries_(std::move(dictionaries)),
        account_(std::move(account)) {}

  Element render(velm::Context<LookupPage>& cx);

  // The add button: refreshes the picker's items and opens its dialog over `parent`.
  void open_dictionary_picker(QWidget* parent, velm::Context<LookupPage>& cx);
  // The picker's confirm of a match row, and its search.
  void confirm_picker_row(std::size_t row, velm::Context<LookupPage>& cx);
  void search_picker(std::string_view text);
  void close_picker();

  const dictionary_picker::DictionaryPickerDelegate& picker() const { return picker_; }
  // The account prompt follows the auth state: the page redraws when the account store notifies.
  void keep_subscription(velm::Subscription subscription) {
    subscriptions_.push_back(std::move(subscription));
  }
  QDialog* picker_dialog() const { return dialog_.data(); }

 private:
  template <class F>
  void command(velm::App& app, F&& f) {
    app.update(settings_, [&](settings::store::SettingsStore& s,
                              velm::Context<settings::store::SettingsStore>& sc) {
      s.apply_command(sc, [&](settings::store::SettingsStore& st) { return f(st); });
    });
  }

  Element render_language_field(std::string_view id, std::string_view label, bool source,
                                std::string_view code, velm::Context<LookupPage>& cx);
  Element render_ai_card(const LookupPageModel& model, velm::Context<LookupPage>& cx);
  Element render_selected_dictionaries(const LookupPageModel& model, velm::Context<LookupPage>& cx);
  void refresh_picker_dialog(velm::Context<LookupPage>& cx);

  velm::Entity<settings::store::SettingsStore> settings_;
  velm::Entity<dictionary::store::DictionaryStore> dictionaries_;
  velm::Entity<account::store::AccountStore> account_;
  dictionary_picker::DictionaryPickerDelegate picker_;
  std::string picker_query_;
  QPointer<QDialog> dialog_;
  std::vector<velm::Subscription> subscriptions_;
};

}  // namespace glimmary::ui::lookup_page
