#include "ui/kit/theme_catalog.hpp"

#include <gm-log/log.hpp>

#include <QApplication>
#include <QWidget>

#include <fmt/format.h>

#include <utility>

namespace glimmary::ui::theme_catalog {
namespace {

namespace theme = velm_qt::theme;
constexpr std::string_view kTarget = "ui::theme_catalog";
constexpr std::string_view kDefaultLight = "Glimmary Light";
constexpr std::string_view kDefaultDark = "Glimmary Dark";
// Registered by the second built-in set: its presence means an earlier call registered them all.
constexpr std::string_view kRegisteredMarker = "One Dark";

}  // namespace

ThemeCatalogError ThemeCatalogError::load_failed(std::string set, std::string message) {
  ThemeCatalogError e;
  e.kind_ = Kind::LoadFailed;
  e.name_ = std::move(set);
  e.message_ = std::move(message);
  return e;
}

ThemeCatalogError ThemeCatalogError::unknown_theme(std::string name) {
  ThemeCatalogError e;
  e.kind_ = Kind::UnknownTheme;
  e.name_ = std::move(name);
  return e;
}

ThemeCatalogError ThemeCatalogError::mode_mismatch(std::string name, ThemeMode requested,
                                                   ThemeMode actual) {
  ThemeCatalogError e;
  e.kind_ = Kind::ModeMismatch;
  e.name_ = std::move(name);
  e.requested_ = requested;
  e.actual_ = actual;
  return e;
}

std::string ThemeCatalogError::display() const {
  switch (kind_) {
    case Kind::LoadFailed:
      return fmt::format("failed to load velm-component theme {}: {}", name_, message_);
    case Kind::UnknownTheme:
      return fmt::format("unknown theme: {}", name_);
    case Kind::ModeMismatch:
      return fmt::format("theme {} has {} mode but {} mode was expected", name_,
                         theme::mode_text(actual_), theme::mode_text(requested_));
  }
  return {};
}

std::expected<theme::ThemeHandle, ThemeCatalogError> find_theme(
    const theme::ThemeRegistry& registry, std::string_view name, ThemeMode mode) {
  theme::ThemeHandle found = registry.find(name);
  if (!found) return std::unexpected(ThemeCatalogError::unknown_theme(std::string(name)));
  if (found->mode != mode) {
    return std::unexpected(ThemeCatalogError::mode_mismatch(std::string(name), mode, found->mode));
  }
  return found;
}

std::expected<theme::ThemeHandle, ThemeCatalogError> resolve_saved_theme(
    const theme::ThemeRegistry& registry, std::string_view saved, std::string_view fallback,
    ThemeMode mode) {
  auto found = find_theme(registry, saved, mode);
  if (found) return found;
  gm_log::warn(kTarget, "Saved theme not found; applied the default",
               {{"operation", "theme_resolve"},
                {"requested", std::string(saved)},
                {"fallback", std::string(fallback)},
                {"error", found.error().display()},
                {"user_event", fmt::format("Saved theme \"{}\" is unavailable; using \"{}\".",
                                           saved, fallback)}});
  return find_theme(registry, fallback, mode);
}

std::expected<void, ThemeCatalogError> apply_themes(const settings::AppSettings& settings,
                                                    const QWidget* window) {
  ThemeMode mode = ThemeMode::Light;
  switch (settings.appearance) {
    case settings::Appearance::Light:
      mode = ThemeMode::Light;
      break;
    case settings::Appearance::Dark:
      mode = ThemeMode::Dark;
      break;
    case settings::Appearance::System:
      mode = theme::system_appearance(window);
      break;
  }

  theme::ThemeRegistry& registry = theme::ThemeRegistry::global();
  if (!registry.find(kRegisteredMarker)) {
    for (const BuiltinThemeSet& set : builtin_theme_sets()) {
      if (auto loaded = registry.load_theme_set(set.json); !loaded) {
        return std::unexpected(
            ThemeCatalogError::load_failed(std::string(set.short_name), loaded.error()));
      }
    }
  }

  auto light = resolve_saved_theme(registry, settings.light_theme, kDefaultLight, ThemeMode::Light);
  if (!light) return std::unexpected(light.error());
  auto dark = resolve_saved_theme(registry, settings.dark_theme, kDefaultDark, ThemeMode::Dark);
  if (!dark) return std::unexpected(dark.error());

  // The fixed look overrides whatever the theme set; scrollbars only show while scrolling.
  theme::Look look;
  look.radius = 4;
  look.radius_lg = 8;
  look.font_family = ".SystemUIFont";
  look.font_size = 14;
  look.mono_font_family = "Consolas";
  look.scrollbar_always_visible = false;

  theme::GlobalTheme& global = theme::GlobalTheme::global();
  // Most settings changes leave the themes as they are: applying them again would restyle every
  // widget of every window for nothing (tens of milliseconds on the UI thread).
  const theme::Look& held = global.look();
  const bool same_look = held.font_family == look.font_family && held.font_size == look.font_size &&
                         held.mono_font_family == look.mono_font_family &&
                         held.radius == look.radius && held.radius_lg == look.radius_lg &&
                         held.scrollbar_always_visible == look.scrollbar_always_visible;
  if (same_look && global.light() == *light && global.dark() == *dark && global.mode() == mode &&
      global.active() == (mode == ThemeMode::Dark ? *dark : *light)) {
    // Only a window that does not show it yet (one opened since) gets it.
    if (QApplication::instance() == nullptr) return {};
    const QString sheet = global.style_sheet();
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->styleSheet() != sheet) global.apply_to(*top);
    }
    return {};
  }
  global.set_light(std::move(*light));
  global.set_dark(std::move(*dark));
  global.apply_config(mode);
  global.set_look(look);
  return {};
}

}  // namespace glimmary::ui::theme_catalog
