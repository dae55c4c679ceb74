#pragma once

// The theme picker of one mode: the registered theme names of that mode, searched by a
// substring, with the row of the saved name selected.

#include "ui/kit/elements.hpp"

#include <velm-qt/theme.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::theme_picker {

using ThemeMode = velm_qt::theme::ThemeMode;

// "light" / "dark"; "Light theme" / "Dark theme"; "light theme" / "dark theme".
std::string_view mode_text(ThemeMode mode);
std::string_view picker_label(ThemeMode mode);
std::string_view notice_label(ThemeMode mode);

struct ThemePickerDelegate {
  std::optional<std::size_t> selected;
  std::vector<std::string> items;
  std::vector<std::string> matches;
  std::string current;
  ThemeMode mode = ThemeMode::Light;

  // Matches: the items whose lower-cased name holds the trimmed, lower-cased query; the selected
  // row is that of `current`, else row 0, none when nothing matches.
  void search(std::string_view query);
  // On every opening: the saved name becomes current and the search is emptied.
  void reset_to_saved(std::string name);
  // The name at a row of the matches, none past the end.
  const std::string* match(std::size_t row) const;
  // The row "theme-picker-{mode}-{slug}", keyed by its name.
  std::unique_ptr<ButtonNode> render_item(std::size_t row) const;
};

// The names of `mode` among `themes`, in the kit's order (defaults first, light before dark,
// then by lower-cased name), without the default themes' names.
std::vector<std::string> names_of_mode(std::vector<velm_qt::theme::ThemeHandle> themes,
                                       const std::vector<std::string>& default_names,
                                       ThemeMode mode);

// The delegate over the kit's registry for one mode, with `current` selected.
ThemePickerDelegate theme_names(ThemeMode mode, std::string current);

}  // namespace glimmary::ui::theme_picker
