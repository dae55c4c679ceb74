#pragma once

// The built-in theme sets and the step that turns the saved theme preferences into the active
// theme of the component kit.

#include "settings/record.hpp"

// Before any Qt header: Qt defines `emit` as a macro, which gm-log uses as a name.
#include <gm-log/log.hpp>
#include <velm-qt/theme.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

class QWidget;

namespace glimmary::ui::theme_catalog {

using ThemeMode = velm_qt::theme::ThemeMode;

struct BuiltinThemeSet {
  std::string_view short_name;  // used only in error texts
  std::string_view json;
};

// The five sets, in registration order.
std::span<const BuiltinThemeSet> builtin_theme_sets();

class ThemeCatalogError {
 public:
  enum class Kind { LoadFailed, UnknownTheme, ModeMismatch };

  static ThemeCatalogError load_failed(std::string set, std::string message);
  static ThemeCatalogError unknown_theme(std::string name);
  static ThemeCatalogError mode_mismatch(std::string name, ThemeMode requested, ThemeMode actual);

  Kind kind() const { return kind_; }
  std::string display() const;
  friend bool operator==(const ThemeCatalogError&, const ThemeCatalogError&) = default;

 private:
  Kind kind_ = Kind::UnknownTheme;
  std::string name_;     // set short name or theme name
  std::string message_;  // loader message (LoadFailed)
  ThemeMode requested_ = ThemeMode::Light;
  ThemeMode actual_ = ThemeMode::Light;
};

// Exact, case-sensitive lookup by name, then a test of the mode.
std::expected<velm_qt::theme::ThemeHandle, ThemeCatalogError> find_theme(
    const velm_qt::theme::ThemeRegistry& registry, std::string_view name, ThemeMode mode);

// The saved theme when it exists with the right mode, else (with a WARN) the default theme.
std::expected<velm_qt::theme::ThemeHandle, ThemeCatalogError> resolve_saved_theme(
    const velm_qt::theme::ThemeRegistry& registry, std::string_view saved,
    std::string_view fallback, ThemeMode mode);

// Registers the built-in sets once per process, resolves both saved names and makes the theme of
// the effective mode active. `window` is null at boot: the platform's appearance is used then.
// The registry and the global theme are the kit's process-wide ones.
std::expected<void, ThemeCatalogError> apply_themes(const settings::AppSettings& settings,
                                                    const QWidget* window);

}  // namespace glimmary::ui::theme_catalog
