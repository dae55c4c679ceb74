#include "ui/kit/language_select.hpp"

#include "settings/state.hpp"
#include "ui/pages/dictionary/dictionary_page.hpp"
#include "unicode_text.hpp"

#include <gm-dictionary/language.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::ui::language_select {
namespace {

using gm_dictionary::SupportedLanguage;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

void add_distinct(std::vector<std::string>& codes, const std::string& code) {
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

}  // namespace

bool LanguageOption::matches(std::string_view query) const {
  const auto needle = unicode_text::to_lower(unicode_text::trim_white_space(query));
  if (needle.empty()) return true;
  return contains(unicode_text::to_lower(label), needle) ||
         contains(unicode_text::to_lower(code), needle);
}

LanguageOption language_option(std::string_view code) {
  LanguageOption option{std::string(code), SupportedLanguage::display_name(code), std::nullopt};
  if (const auto* language = SupportedLanguage::from_code(code))
    option.icon = language->flag_asset();
  return option;
}

std::vector<LanguageOption> supported_language_options() {
  std::vector<LanguageOption> options;
  for (const auto& language : SupportedLanguage::all())
    options.push_back(language_option(language.code));
  return options;
}

std::vector<LanguageOption> language_options_with_all(std::span<const std::string> codes) {
  std::vector<LanguageOption> options;
  options.reserve(codes.size() + 1);
  options.push_back({std::string(), std::string(kAllLanguages), std::nullopt});
  for (const auto& code : codes) options.push_back(language_option(code));
  return options;
}

std::vector<std::string> library_language_codes(
    const std::vector<dictionary_page::DictionaryLibraryRow>& rows) {
  std::vector<std::string> codes;
  for (const auto& row : rows) {
    add_distinct(codes, row.source_language);
    add_distinct(codes, row.target_language);
  }
  std::stable_sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
    return compare_by_display_name(a, b);
  });
  return codes;
}

bool compare_by_display_name(std::string_view a, std::string_view b) {
  return unicode_text::to_lower(SupportedLanguage::display_name(a)) <
         unicode_text::to_lower(SupportedLanguage::display_name(b));
}

std::string pair_label(std::string_view source_code, std::string_view target_code) {
  return fmt::format("{} \u2192 {}", SupportedLanguage::display_name(source_code),
                     SupportedLanguage::display_name(target_code));
}

std::optional<std::size_t> option_with_code(std::span<const LanguageOption> options,
                                            std::string_view code) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].code == code) return i;
  return std::nullopt;
}

LanguageSelection sync_selection(const settings::AppSettings& settings,
                                 std::span<const LanguageOption> source_options,
                                 std::span<const LanguageOption> target_options) {
  return {option_with_code(source_options, settings.source_language),
          option_with_code(target_options, settings.target_language)};
}

settings::SettingsCommandOutcome set_language(settings::store::SettingsStore& store,
                                              LanguageSide side, std::string_view code) {
  settings::AppSettings changed = store.settings();
  std::string& field =
      side == LanguageSide::Source ? changed.source_language : changed.target_language;
  if (field == code) return settings::SettingsCommandOutcome::unchanged();
  field = std::string(code);
  auto text =
      fmt::format("Saved {} language {}.", side == LanguageSide::Source ? "source" : "target",
                  SupportedLanguage::display_name(code));
  return settings::state::save_changed(store, std::move(changed), std::move(text));
}

bool on_language_event(velm::App& app, const velm::Entity<settings::store::SettingsStore>& store,
                       LanguageSide side, std::optional<std::string_view> code) {
  if (!code) return false;
  app.update(store, [&](settings::store::SettingsStore& s,
                        velm::Context<settings::store::SettingsStore>& cx) {
    s.apply_command(
        cx, [&](settings::store::SettingsStore& s) { return set_language(s, side, *code); });
  });
  return true;
}

}  // namespace glimmary::ui::language_select
