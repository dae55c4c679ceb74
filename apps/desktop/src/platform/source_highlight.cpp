#include "platform/source_highlight.hpp"

#include "platform/desktop_window.hpp"

#include <gm-log/log.hpp>

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace glimmary::platform::source_highlight {
namespace {

constexpr std::string_view kTarget = "glimmary_desktop::platform::source_highlight";

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (value <= lo) return std::numeric_limits<std::int32_t>::min();
  if (value >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::int32_t saturate(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

// Physical desktop pixels to Qt's device-independent ones: a screen keeps its native origin and
// scales its extent by its pixel ratio.
QRect to_device_independent(const PhysicalRect& rect) {
  qreal ratio = 1;
  QPoint origin(0, 0);
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect g = screen->geometry();
    const qreal dpr = screen->devicePixelRatio();
    const double right = g.x() + g.width() * dpr;
    const double bottom = g.y() + g.height() * dpr;
    if (rect.left >= g.x() && rect.left < right && rect.top >= g.y() && rect.top < bottom) {
      ratio = dpr > 0 ? dpr : 1;
      origin = g.topLeft();
      break;
    }
  }
  const auto map = [ratio](std::int32_t value, int base) {
    return base + static_cast<int>(std::lround((value - base) / ratio));
  };
  const int left = map(rect.left, origin.x());
  const int top = map(rect.top, origin.y());
  const int right = map(saturate(std::int64_t{rect.left} + rect.width), origin.x());
  const int bottom = map(saturate(std::int64_t{rect.top} + rect.height), origin.y());
  return QRect(left, top, std::max(1, right - left), std::max(1, bottom - top));
}

class HighlightWidget final : public QWidget {
 public:
  explicit HighlightWidget(bool translucent)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                             Qt::WindowTransparentForInput),
        translucent_(translucent) {
    setObjectName("source-highlight");
    setWindowTitle(QString::fromUtf8(kWindowTitle.data(), static_cast<int>(kWindowTitle.size())));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    platform::desktop_window::set_window_class(*this, kWindowClass);
  }

  void place(const QRect& rect) {
    if (translucent_) {
      setGeometry(rect);
    } else {
      // Without a compositor nothing blends, so only a thin yellow frame is drawn, just outside
      // the word: its letters stay whole and readable.
      constexpr int kEdge = 2;
      const QRect framed = rect.adjusted(-kEdge, -kEdge, kEdge, kEdge);
      setGeometry(framed);
      const QRegion outer(0, 0, framed.width(), framed.height());
      const QRegion inner(kEdge, kEdge, rect.width(), rect.height());
      setMask(outer.subtracted(inner));
    }
    show();
    raise();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), translucent_ ? QColor(255, 255, 0, 64) : QColor(255, 255, 0));
  }

 private:
  bool translucent_;
};

class QtHighlightBackend final : public HighlightBackend {
 public:
  std::expected<void, std::string> create_window(const PhysicalRect& rect) override {
    if (qGuiApp == nullptr) return std::unexpected(std::string("No display connection"));
    window_ = std::make_unique<HighlightWidget>(platform::desktop_window::compositor_running());
    window_->setGeometry(to_device_independent(rect));
    return {};
  }
  std::expected<void, std::string> place_window(const PhysicalRect& rect) override {
    if (!window_) return std::unexpected(std::string("Source highlight window does not exist"));
    window_->place(to_device_independent(rect));
    return {};
  }
  std::expected<void, std::string> destroy_window() override {
    // Destroying the window never fails here; an error the X server reports for it later is
    // logged by the connection and changes nothing.
    window_.reset();
    return {};
  }

 private:
  std::unique_ptr<HighlightWidget> window_;
};

}  // namespace

PhysicalRect physical_rect(double x, double y, double width, double height, double scale) {
  const std::int32_t left = saturate(std::floor(x * scale));
  const std::int32_t top = saturate(std::floor(y * scale));
  const std::int32_t right = saturate(std::ceil((x + width) * scale));
  const std::int32_t bottom = saturate(std::ceil((y + height) * scale));
  return {left, top, saturate(std::int64_t{right} - left), saturate(std::int64_t{bottom} - top)};
}

std::unique_ptr<HighlightBackend> x11_backend() {
  return std::make_unique<QtHighlightBackend>();
}

SourceHighlight::SourceHighlight(std::unique_ptr<HighlightBackend> backend)
    : backend_(std::move(backend)) {}

SourceHighlight::~SourceHighlight() {
  if (backend_ && window_) teardown(*this);
}

std::expected<void, std::string> SourceHighlight::destroy() {
  if (window_) {
    auto destroyed = backend_->destroy_window();
    if (!destroyed) return destroyed;
    window_ = false;
  }
  shown_ = false;
  return {};
}

std::expected<void, std::string> show_word(SourceHighlight& highlight,
                                           const std::optional<WordRect>& word,
                                           std::optional<double> scale, std::uint64_t snapshot_id) {
  if (!word) return highlight.destroy();
  if (!scale) {
    return std::unexpected(std::string("Source highlight has no capture-time display mapping"));
  }
  if (!std::isfinite(*scale) || !(*scale > 0)) {
    return std::unexpected(std::string("Invalid source highlight scale"));
  }
  if (highlight.shown_ && highlight.shown_rect_ == *word && highlight.shown_scale_ == *scale) {
    return {};
  }
  const PhysicalRect rect = physical_rect(word->x, word->y, word->width, word->height, *scale);
  if (!highlight.window_) {
    auto created = highlight.backend_->create_window(rect);
    if (!created) return created;
    highlight.window_ = true;
  }
  auto placed = highlight.backend_->place_window(rect);
  if (!placed) return placed;
  highlight.shown_ = true;
  highlight.shown_rect_ = *word;
  highlight.shown_scale_ = *scale;
  gm_log::debug(kTarget, "Updated physical source highlight",
                {{"operation", "source_highlight"},
                 {"snapshot_id", snapshot_id},
                 {"left", rect.left},
                 {"top", rect.top},
                 {"width", rect.width},
                 {"height", rect.height}});
  return {};
}

std::expected<void, std::string> show(SourceHighlight& highlight,
                                      const lookup::model::LookupRun& run) {
  std::optional<WordRect> word;
  if (const auto* term = run.snapshot.recognition.word(); term != nullptr && term->word_frame) {
    word = WordRect{term->word_frame->x, term->word_frame->y, term->word_frame->width,
                    term->word_frame->height};
  }
  std::optional<double> scale;
  if (run.snapshot.display) scale = run.snapshot.display->scale();
  return show_word(highlight, word, scale, run.snapshot.snapshot_id);
}

void teardown(SourceHighlight& highlight) {
  auto destroyed = highlight.destroy();
  if (!destroyed) {
    gm_log::error(kTarget, "Source highlight teardown failed",
                  {{"operation", "source_highlight_close"}, {"error", destroyed.error()}});
  }
}

}  // namespace glimmary::platform::source_highlight
