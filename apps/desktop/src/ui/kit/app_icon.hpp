#pragma once

// The closed set of interface icons the main window, its pages and the lookup window draw, each an
// embedded SVG file, and the element that draws one.

#include <QColor>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace glimmary::ui {

enum class AppIcon : std::uint8_t {
  House = 0,
  Translate = 1,
  SquaresFour = 2,
  ClockCounterClockwise = 3,
  Books = 4,
  ShieldCheck = 5,
  Gear = 6,
  Terminal = 7,
  Envelope = 8,
  Camera = 9,
  Copy = 10,
  ArrowClockwise = 11,
  Sparkle = 12,
  WarningCircle = 13,
  ArrowRight = 14,
  X = 15,
  DotsSixVertical = 16,
  Plus = 17,
};

inline constexpr std::array<std::string_view, 18> kAppIconPaths = {
    "icons/phosphor/house.svg",
    "icons/phosphor/translate.svg",
    "icons/phosphor/squares-four.svg",
    "icons/phosphor/clock-counter-clockwise.svg",
    "icons/phosphor/books.svg",
    "icons/phosphor/shield-check.svg",
    "icons/phosphor/gear.svg",
    "icons/phosphor/terminal.svg",
    "icons/phosphor/envelope.svg",
    "icons/phosphor/camera.svg",
    "icons/phosphor/copy.svg",
    "icons/phosphor/arrow-clockwise.svg",
    "icons/phosphor/sparkle.svg",
    "icons/phosphor/warning-circle.svg",
    "icons/phosphor/arrow-right.svg",
    "icons/phosphor/x.svg",
    "icons/phosphor/dots-six-vertical.svg",
    "icons/phosphor/plus.svg",
};

constexpr std::string_view icon_path(AppIcon icon) {
  return kAppIconPaths[static_cast<std::size_t>(icon)];
}

// An SVG drawn in one colour (the element's text colour unless set) at a square size.
class IconElement : public QWidget {
 public:
  explicit IconElement(std::string_view path);

  std::string_view path() const { return path_; }
  IconElement& set_path(std::string_view path);
  IconElement& set_size(int px);
  IconElement& set_color(const QColor& color);
  const QColor& color() const { return color_; }
  QSize sizeHint() const override { return QSize(size_, size_); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string_view path_;
  int size_ = 16;
  QColor color_;  // invalid: the palette's text colour
};

// A new, independent element for `icon`, with no size, colour or id of its own.
std::unique_ptr<IconElement> app_icon(AppIcon icon);

}  // namespace glimmary::ui
