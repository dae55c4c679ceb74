#pragma once

// The component kit's theme registry and global theme. Theme sets are JSON texts:
//   {"name": "...", "themes": [{"name": "...", "mode": "light"|"dark", "shadow": true,
//                               "colors": {"background": "#RRGGBB" | "#RRGGBBAA", ...}}]}
// Registered themes live for the process. The active configuration is applied to every
// top-level window as a QPalette plus a style sheet generated from its colour keys.

#include <QColor>
#include <QPalette>
#include <QString>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWidget;

namespace velm_qt::theme {

enum class ThemeMode : std::uint8_t { Light = 0, Dark = 1 };
std::string_view mode_text(ThemeMode mode);  // "light" / "dark"

// "#RRGGBB" or "#RRGGBBAA" with alpha last (QColor's own parser reads eight digits alpha first).
std::optional<QColor> parse_color(std::string_view text);
// The same notation back, eight digits only when alpha is not 255.
std::string color_text(const QColor& color);

struct ThemeConfig {
  std::string name;
  ThemeMode mode = ThemeMode::Light;
  std::optional<bool> shadow;
  std::map<std::string, QColor, std::less<>> colors;
  // Optional look settings a theme file may carry.
  std::optional<std::string> font_family;
  std::optional<double> font_size;
  std::optional<std::string> mono_font_family;
  std::optional<double> mono_font_size;
  std::optional<double> radius;
  std::optional<double> radius_lg;

  // The colour of a key, or `fallback` when the theme does not set it.
  QColor color(std::string_view key, const QColor& fallback) const;
};

using ThemeHandle = std::shared_ptr<const ThemeConfig>;

class ThemeRegistry {
 public:
  // The process-wide registry; it holds the kit's own default light and dark themes.
  static ThemeRegistry& global();

  // Parses a theme set and registers each of its themes under its name (a later theme of the
  // same name replaces the earlier one). Nothing is registered when the text is invalid; the
  // error is the loader's message.
  std::expected<void, std::string> load_theme_set(std::string_view json);

  ThemeHandle find(std::string_view name) const;
  std::vector<ThemeHandle> themes() const;  // by name
  ThemeHandle default_theme(ThemeMode mode) const;

  ThemeRegistry();

 private:
  std::map<std::string, ThemeHandle, std::less<>> themes_;
  ThemeHandle default_light_;
  ThemeHandle default_dark_;
};

// Fonts, radii and options that apply to every window whatever the colours.
struct Look {
  std::string font_family = ".SystemUIFont";  // the platform's user-interface font
  double font_size = 14;
  std::string mono_font_family = "Consolas";  // a monospace fallback where it is absent
  double radius = 4;
  double radius_lg = 8;
  bool scrollbar_always_visible = false;
};

class GlobalTheme {
 public:
  static GlobalTheme& global();

  ThemeHandle light() const { return light_; }
  ThemeHandle dark() const { return dark_; }
  void set_light(ThemeHandle theme) { light_ = std::move(theme); }
  void set_dark(ThemeHandle theme) { dark_ = std::move(theme); }

  // Makes the configuration of `mode` the active one (colours and mode) and applies it.
  void apply_config(ThemeMode mode);
  ThemeMode mode() const { return mode_; }
  ThemeHandle active() const { return active_; }

  const Look& look() const { return look_; }
  // Replaces the look and redraws every window.
  void set_look(const Look& look);

  // The palette and style sheet of the active theme, as applied to windows.
  QPalette palette() const;
  QString style_sheet() const;
  // The resolved UI and monospace font families (the named ones when installed).
  QString ui_font_family() const;
  QString mono_font_family() const;

  // Applies palette, font and style sheet to one window, or to every top-level window.
  void apply_to(QWidget& window) const;
  void refresh_windows() const;

 private:
  GlobalTheme();
  ThemeHandle light_;
  ThemeHandle dark_;
  ThemeHandle active_;
  ThemeMode mode_ = ThemeMode::Light;
  Look look_;
  // The resolved families, with the look's names they were resolved for.
  mutable std::optional<std::pair<std::string, QString>> ui_family_;
  mutable std::optional<std::pair<std::string, QString>> mono_family_;
};

// The system appearance as the platform layer last reported it (light until it does). Every
// window shares the desktop's appearance here, so the window only names the question.
ThemeMode system_appearance(const QWidget* window = nullptr);
void set_system_appearance(ThemeMode mode);

// The desktop's animation preference: false while the user asks for reduced motion, and then
// no element animates.
bool animations_enabled();
void set_animations_enabled(bool enabled);

}  // namespace velm_qt::theme
