#pragma once

// A desktop of one monitor "DP-1" that shows a picture, for tests and benchmarks that run the
// capture library's real code over a screen of their own.

#include <gm-capture/screen.hpp>

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glimmary::test_screen {

// Text drawn on a desktop, with where its words are.
struct Page {
  std::vector<QString> lines;
  int left = 0;
  int top = 0;
  int line_spacing = 0;  // from one line's top to the next; 0: the font's height and a half em
};

// One monitor "DP-1" at the desktop origin showing a picture; it can be unplugged.
class PictureScreen final : public gm_capture::screen::Screen {
 public:
  PictureScreen(int width, int height, double dpi)
      : picture_(width, height, QImage::Format_RGBA8888), dpi_(dpi) {
    picture_.fill(QColor(0xff, 0xff, 0xff));
  }
  // A picture drawn elsewhere (RGBA8888), at 96 dpi.
  explicit PictureScreen(QImage picture) : picture_(std::move(picture)), dpi_(96.0) {}

  double scale() const { return dpi_ / 96.0; }

  // Draws the page at `pixel_size` × the scale; answers each line's top and the font.
  void draw(const Page& page, int pixel_size, const QString& family = "Noto Sans") {
    font_ = QFont(family);
    font_.setPixelSize(static_cast<int>(pixel_size * scale()));
    QFontMetrics metrics(font_);
    line_height_ = page.line_spacing > 0 ? scaled(page.line_spacing)
                                         : metrics.height() + font_.pixelSize() / 2;
    QPainter painter(&picture_);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(font_);
    painter.setPen(QColor(0x20, 0x21, 0x24));
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      painter.drawText(scaled(page.left),
                       scaled(page.top) + static_cast<int>(i) * line_height_ + metrics.ascent(),
                       page.lines[i]);
    }
    pages_.push_back(page);
  }

  // The centre of a word (space separated) of a line of the last page, physical pixels.
  gm_capture::Point word_centre(std::size_t line, std::size_t word) const {
    const Page& page = pages_.back();
    QFontMetrics metrics(font_);
    const QStringList parts = page.lines[line].split(' ');
    QString before;
    for (std::size_t i = 0; i < word; ++i) before += parts[static_cast<int>(i)] + ' ';
    return {scaled(page.left) + metrics.horizontalAdvance(before) +
                metrics.horizontalAdvance(parts[static_cast<int>(word)]) / 2.0,
            scaled(page.top) + static_cast<double>(line * line_height_) + metrics.ascent() * 0.6};
  }

  void point_at(gm_capture::Point at) { pointer_ = {std::round(at.x), std::round(at.y)}; }
  void unplug() { present_ = false; }
  int captures() const { return captures_.load(); }

  std::expected<gm_capture::Point, std::string> cursor_position() override { return pointer_; }
  std::expected<std::vector<gm_capture::screen::MonitorId>, std::string> monitors() override {
    if (!present_) return std::vector<gm_capture::screen::MonitorId>{};
    return std::vector<gm_capture::screen::MonitorId>{1};
  }
  std::expected<std::string, std::string> monitor_name(gm_capture::screen::MonitorId) override {
    return std::string("DP-1");
  }
  std::expected<std::int32_t, std::string> monitor_x(gm_capture::screen::MonitorId) override {
    return 0;
  }
  std::expected<std::int32_t, std::string> monitor_y(gm_capture::screen::MonitorId) override {
    return 0;
  }
  std::expected<std::uint32_t, std::string> monitor_width(gm_capture::screen::MonitorId) override {
    return static_cast<std::uint32_t>(picture_.width());
  }
  std::expected<std::uint32_t, std::string> monitor_height(gm_capture::screen::MonitorId) override {
    return static_cast<std::uint32_t>(picture_.height());
  }
  std::optional<gm_capture::screen::MonitorId> monitor_at(std::int32_t x, std::int32_t y) override {
    if (!present_ || x < 0 || y < 0 || x >= picture_.width() || y >= picture_.height()) {
      return std::nullopt;
    }
    return 1;
  }
  std::optional<double> monitor_dpi(gm_capture::screen::MonitorId) override { return dpi_; }
  std::expected<gm_capture::screen::ScreenImage, std::string> capture_monitor(
      gm_capture::screen::MonitorId) override {
    ++captures_;
    gm_capture::screen::ScreenImage image;
    image.width = static_cast<std::uint32_t>(picture_.width());
    image.height = static_cast<std::uint32_t>(picture_.height());
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int row = 0; row < picture_.height(); ++row) {
      std::memcpy(image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4,
                  picture_.constScanLine(row), static_cast<std::size_t>(image.width) * 4);
    }
    return image;
  }

 private:
  int scaled(int v) const { return static_cast<int>(v * scale()); }

  QImage picture_;
  double dpi_;
  QFont font_;
  int line_height_ = 0;
  std::vector<Page> pages_;
  gm_capture::Point pointer_;
  bool present_ = true;
  std::atomic<int> captures_ = 0;
};

}  // namespace glimmary::test_screen
