#include "ui/kit/theme_picker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace glimmary::ui::theme_picker {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string_view mode_text(ThemeMode mode) {
  return mode == ThemeMode::Dark ? "dark" : "light";
}
std::string_view picker_label(ThemeMode mode) {
  return mode == ThemeMode::Dark ? "Dark theme" : "Light theme";
}
std::string_view notice_label(ThemeMode mode) {
  return mode == ThemeMode::Dark ? "dark theme" : "light theme";
}

void ThemePickerDelegate::search(std::string_view query) {
  const std::string needle = lowered(trimmed(query));
  matches.clear();
  for (const auto& item : items) {
    if (lowered(item).find(needle) != std::string::npos) matches.push_back(item);
  }
  selected.reset();
  if (matches.empty()) return;
  const auto at = std::find(matches.begin(), matches.end(), current);
  selected = at == matches.end() ? 0 : static_cast<std::size_t>(at - matches.begin());
}

void ThemePickerDelegate::reset_to_saved(std::string name) {
  current = std::move(name);
  search("");
}

const std::string* ThemePickerDelegate::match(std::size_t row) const {
  return row < matches.size() ? &matches[row] : nullptr;
}

std::unique_ptr<ButtonNode> ThemePickerDelegate::render_item(std::size_t row) const {
  const std::string& name = matches.at(row);
  auto made =
      button(fmt::format("theme-picker-{}-{}", theme_picker::mode_text(mode), id_slug(name)), name,
             fmt::format("{} option: {}", picker_label(mode), name), {},
             selected == row ? "primary" : "ghost");
  made->set_key(name);
  hold_checked(*made, selected == row);
  made->setFocusPolicy(Qt::NoFocus);
  return made;
}

std::vector<std::string> names_of_mode(std::vector<velm_qt::theme::ThemeHandle> themes,
                                       const std::vector<std::string>& default_names,
                                       ThemeMode mode) {
  const auto is_default = [&](const std::string& name) {
    return std::find(default_names.begin(), default_names.end(), name) != default_names.end();
  };
  std::stable_sort(themes.begin(), themes.end(), [&](const auto& a, const auto& b) {
    const bool da = is_default(a->name);
    const bool db = is_default(b->name);
    if (da != db) return da;
    if (a->mode != b->mode) return a->mode == ThemeMode::Light;
    return lowered(a->name) < lowered(b->name);
  });
  std::vector<std::string> names;
  for (const auto& theme : themes) {
    if (theme->mode == mode && !is_default(theme->name)) names.push_back(theme->name);
  }
  return names;
}

ThemePickerDelegate theme_names(ThemeMode mode, std::string current) {
  const auto& registry = velm_qt::theme::ThemeRegistry::global();
  std::vector<std::string> defaults;
  for (ThemeMode m : {ThemeMode::Light, ThemeMode::Dark}) {
    if (auto theme = registry.default_theme(m)) defaults.push_back(theme->name);
  }
  ThemePickerDelegate delegate;
  delegate.mode = mode;
  delegate.items = names_of_mode(registry.themes(), defaults, mode);
  delegate.reset_to_saved(std::move(current));
  return delegate;
}

}  // namespace glimmary::ui::theme_picker
