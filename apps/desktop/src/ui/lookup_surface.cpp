#include "ui/lookup_surface.hpp"

#include "assets.hpp"
#include "lookup/snapshot.hpp"
#include "ui/kit_icons.hpp"

#include <velm-qt/theme.hpp>
#include <velm-qt/velm_qt.hpp>

#include <QBuffer>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace glimmary::ui::lookup_surface {

namespace {

using lookup::presentation::AiCard;
using lookup::presentation::AiMessage;
using lookup::presentation::SectionExpansion;
using lookup::presentation::SenseView;

// 1 rem in pixels.
constexpr double kRem = 14;
constexpr std::string_view kCaret = "\u258C";
constexpr std::string_view kMiddleDot = " \u00B7 ";

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString css(const QColor& c) {
  return QString::fromStdString(
      fmt::format("rgba({}, {}, {}, {})", c.red(), c.green(), c.blue(), c.alpha()));
}

int px(double rem) {
  return static_cast<int>(std::lround(rem * kRem));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

struct TextStyle {
  double rem = 1;
  int weight = 400;
  double line_height = 1.4;
};

// A label of outside text: always plain text, wrapping, selectable with the mouse (the window's
// copy action reads the selection).
QLabel* text_line(QWidget* parent, std::string_view text, TextStyle style, const QColor& color,
                  std::string_view id = {}, std::string_view name = {}) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(qstr(text));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setFocusPolicy(Qt::NoFocus);
  // A word longer than the line is clipped rather than widening the panel.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setMinimumWidth(1);
  if (!id.empty()) velm_qt::set_element(*label, id, name);
  label->setStyleSheet(QString::fromStdString(fmt::format(
      "QLabel {{ color: {}; font-size: {}px; font-weight: {}; background: transparent; }}",
      css(color).toStdString(), px(style.rem), style.weight)));
  label->setProperty("rem", style.rem);
  label->setProperty("line_height", style.line_height);
  return label;
}

// A plain container with a box layout of the given gap and padding (left, top, right, bottom).
template <class Layout>
QFrame* container(QWidget* parent, std::string_view id, std::string_view name, int gap,
                  QMargins padding, Layout** layout_out = nullptr) {
  auto* frame = new QFrame(parent);
  if (!id.empty()) velm_qt::set_element(*frame, id, name);
  auto* layout = new Layout(frame);
  layout->setSpacing(gap);
  layout->setContentsMargins(padding);
  if (layout_out != nullptr) *layout_out = layout;
  return frame;
}

// A 1-pixel rule in the border colour on one side of a frame (marked for tests and screenshots
// alike by the property "rule").
void set_rule(QFrame& frame, std::string_view side, const QColor& color) {
  frame.setProperty("rule", qstr(side));
  frame.setStyleSheet(QString::fromStdString(
      fmt::format("QFrame[rule=\"{0}\"] {{ border: none; border-{0}: 1px solid {1}; }}", side,
                  css(color).toStdString())));
}

// The kit's spinner: the loader icon on a repeating 0.8-second turn.
class Spinner final : public QWidget {
 public:
  Spinner(const QColor& color, int size)
      : pixmap_(themed_icon("icons/loader.svg", color).pixmap(size)) {
    setFixedSize(size, size);
    setProperty("spinner", true);
    animation_.setStartValue(0.0);
    animation_.setEndValue(360.0);
    animation_.setDuration(800);
    animation_.setLoopCount(-1);
    QObject::connect(&animation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) {
                       angle_ = v.toDouble();
                       update();
                     });
    // Under reduced motion the loader stands still.
    if (velm_qt::theme::animations_enabled()) animation_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(angle_);
    painter.drawPixmap(QPointF(-width() / 2.0, -height() / 2.0), pixmap_, pixmap_.rect());
  }

 private:
  QPixmap pixmap_;
  QVariantAnimation animation_{this};  // a child, so that it can be found
  double angle_ = 0;
};

// The panel: popover fill, a 1-pixel border and rounded corners.
class Panel final : public QFrame {
 public:
  explicit Panel(const SurfaceTheme& theme) : theme_(theme) {
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = theme_.radius * 2;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, theme_.popover_background);
    painter.setPen(QPen(theme_.border, 1));
    painter.drawPath(path);
  }

 private:
  SurfaceTheme theme_;
};

// The fade-in of the panel, keyed by its animation id: it plays once per window.
void fade_in(QWidget& root, const std::string& animation_id, const SurfaceContext& cx) {
  if (cx.played_animations == nullptr || !cx.played_animations->insert(animation_id).second) {
    return;
  }
  if (!cx.theme.animations) return;  // the desktop asks for reduced motion
  auto* effect = new QGraphicsOpacityEffect(&root);
  effect->setOpacity(0);
  root.setGraphicsEffect(effect);
  auto* animation = new QPropertyAnimation(effect, "opacity", &root);
  animation->setObjectName(qstr(animation_id));
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  animation->setDuration(cx.theme.animation_ms);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  // The effect costs a repaint through an off-screen buffer: drop it once the panel is opaque.
  QObject::connect(animation, &QPropertyAnimation::finished, &root,
                   [&root] { root.setGraphicsEffect(nullptr); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- cards ----

std::string header_text(std::size_t n, std::size_t total, const std::optional<std::string>& label) {
  if (total >= 2) return fmt::format("{}. {}", n, label.value_or(""));
  return label.value_or("");
}

void add_meaning(QVBoxLayout& card, std::string_view card_id, std::size_t i, std::size_t total,
                 const SenseView& sense, CardMode mode, const SurfaceTheme& theme) {
  QVBoxLayout* layout = nullptr;
  auto* meaning = container<QVBoxLayout>(
      nullptr, fmt::format("{}-dictionary-meaning-{}", card_id, i), {}, px(4.0 / 14), {}, &layout);
  std::vector<std::string> spoken;
  if (total >= 2 || sense.part_of_speech) {
    layout->addWidget(text_line(meaning, header_text(i + 1, total, sense.part_of_speech),
                                {0.75, 600, 1.2}, theme.muted_foreground));
  }
  if (sense.part_of_speech) spoken.push_back(*sense.part_of_speech);
  if (sense.gloss) {
    layout->addWidget(text_line(meaning, *sense.gloss, {0.75, 400, 1.3}, theme.muted_foreground));
    spoken.push_back(*sense.gloss);
  }
  std::vector<std::string> glosses = sense.meanings;
  if (mode == CardMode::Full) {
    glosses.insert(glosses.end(), sense.extra_meanings.begin(), sense.extra_meanings.end());
  }
  layout->addWidget(
      text_line(meaning, join(glosses, kMiddleDot), {16.0 / 14, 400, 1.35}, theme.foreground));
  spoken.insert(spoken.end(), glosses.begin(), glosses.end());
  const std::size_t shown = mode == CardMode::Compact
                                ? std::min<std::size_t>(1, sense.examples.size())
                                : sense.examples.size();
  if (shown > 0) {
    QVBoxLayout* list = nullptr;
    auto* examples = container<QVBoxLayout>(
        meaning, fmt::format("{}-meaning-{}-dictionary-examples", card_id, i),
        "Dictionary examples", px(4.0 / 14), {}, &list);
    for (std::size_t k = 0; k < shown; ++k) {
      const auto& [text, translation] = sense.examples[k];
      QVBoxLayout* lines = nullptr;
      auto* example = container<QVBoxLayout>(
          examples, fmt::format("{}-meaning-{}-dictionary-example-{}", card_id, i, k),
          fmt::format("Dictionary example {}", k + 1), px(4.0 / 14), {}, &lines);
      lines->addWidget(text_line(example, text, {0.875, 400, 1.35}, theme.foreground));
      spoken.push_back(text);
      if (translation) {
        lines->addWidget(
            text_line(example, *translation, {0.875, 400, 1.35}, theme.muted_foreground));
        spoken.push_back(*translation);
      }
      list->addWidget(example);
    }
    layout->addWidget(examples);
  }
  meaning->setAccessibleName(qstr(join(spoken, ". ")));
  card.addWidget(meaning);
}

CardMode card_mode(SectionExpansion expansion) {
  return expansion == SectionExpansion::Expanded ? CardMode::Full : CardMode::Compact;
}

// ---- AI section ----

void add_ai(QVBoxLayout& block_layout, QWidget& block, std::string_view prefix,
            const lookup::presentation::AiSectionView& ai, const SurfaceTheme& theme) {
  if (const auto* message = std::get_if<AiMessage>(&ai)) {
    block_layout.addWidget(text_line(&block, message->text, {1, 400, 1.45}, theme.foreground,
                                     fmt::format("{}-lookup-body-text", prefix)));
    return;
  }
  const auto* answer = std::get_if<AiCard>(&ai);
  if (answer == nullptr) return;
  QVBoxLayout* fields_layout = nullptr;
  auto* fields = container<QVBoxLayout>(&block, fmt::format("{}-lookup-ai-fields", prefix),
                                        "AI Context answer", px(8.0 / 14), {}, &fields_layout);
  if (!lookup::snapshot::trim_unicode(answer->headword).empty()) {
    fields_layout->addWidget(text_line(fields, answer->headword, {0.875, 400, 1.4},
                                       theme.muted_foreground,
                                       fmt::format("{}-lookup-ai-entry", prefix)));
  }
  if (answer->translation) {
    std::string text = *answer->translation;
    if (answer->streaming && !answer->explanation) text = fmt::format("{} {}", text, kCaret);
    fields_layout->addWidget(text_line(fields, text, {22.0 / 14, 600, 1.2}, theme.foreground,
                                       fmt::format("{}-lookup-ai-translation", prefix)));
  }
  if (answer->also) {
    fields_layout->addWidget(text_line(fields, *answer->also, {0.875, 400, 1.4},
                                       theme.muted_foreground,
                                       fmt::format("{}-lookup-ai-alternatives", prefix)));
  }
  if (answer->explanation) {
    std::string text = *answer->explanation;
    if (answer->streaming) text = fmt::format("{} {}", text, kCaret);
    fields_layout->addWidget(text_line(fields, text, {1, 400, 1.45}, theme.foreground,
                                       fmt::format("{}-lookup-ai-explanation", prefix)));
  }
  if (answer->streaming && !answer->translation && !answer->also && !answer->explanation) {
    QHBoxLayout* row_layout = nullptr;
    auto* row = container<QHBoxLayout>(fields, fmt::format("{}-lookup-ai-streaming-status", prefix),
                                       {}, px(8.0 / 14), {}, &row_layout);
    row_layout->setAlignment(Qt::AlignVCenter);
    row_layout->addWidget(make_spinner(theme.muted_foreground).release());
    auto* text = text_line(row, answer->placeholder.value_or("AI is writing..."), {0.875, 400, 1.4},
                           theme.muted_foreground);
    row_layout->addWidget(text, 1);
    fields_layout->addWidget(row);
  }
  block_layout.addWidget(fields);
}

}  // namespace

SurfaceTheme SurfaceTheme::current() {
  const auto& global = velm_qt::theme::GlobalTheme::global();
  const auto& active = *global.active();
  const QColor foreground = active.color("foreground", Qt::black);
  const QColor background = active.color("background", Qt::white);
  SurfaceTheme theme;
  theme.border = active.color("border", foreground);
  theme.popover_background = active.color("popover.background", background);
  theme.popover_foreground = active.color("popover.foreground", foreground);
  theme.foreground = foreground;
  theme.muted_foreground = active.color("muted.foreground", foreground);
  theme.dark = active.mode == velm_qt::theme::ThemeMode::Dark;
  theme.radius = active.radius.value_or(global.look().radius);
  theme.animations = velm_qt::theme::animations_enabled();
  return theme;
}

QIcon themed_icon(std::string_view path, const QColor& color) {
  const assets::EmbeddedAssets assets(kit_icons());
  const auto loaded = assets.load(path);
  if (!loaded || !*loaded) return {};
  const auto bytes = **loaded;
  QByteArray svg(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  svg.replace("currentColor", QColor(color.red(), color.green(), color.blue()).name().toUtf8());
  QIcon icon;
  for (int size : {16, 20, 24, 32, 48}) {
    QBuffer buffer(&svg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(size, size));
    QImage image = reader.read();
    if (image.isNull()) return {};
    if (color.alpha() != 255) {
      QPainter painter(&image);
      painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      painter.fillRect(image.rect(), QColor(0, 0, 0, color.alpha()));
    }
    icon.addPixmap(QPixmap::fromImage(std::move(image)));
  }
  return icon;
}

Element make_spinner(const QColor& color, int size) {
  return std::make_unique<Spinner>(color, size);
}

std::vector<std::string> status_rows(const std::vector<const DictionarySectionView*>& misses) {
  std::vector<std::string> rows;
  for (const auto* miss : misses) {
    if (miss->message)
      rows.push_back(fmt::format("{}{}{}", miss->title, kMiddleDot, *miss->message));
  }
  return rows;
}

Element render_dictionary_cards(std::string_view card_id, const ArticleView* article, CardMode mode,
                                std::array<Element, 2> extra_elements, const SurfaceContext& cx) {
  const auto& theme = cx.theme;
  const std::string id = fmt::format("{}-lookup-dictionary-result", card_id);
  if (article == nullptr) {
    auto card = std::make_unique<QFrame>();
    velm_qt::set_element(*card, id, "Dictionary result pending");
    return card;
  }
  QVBoxLayout* layout = nullptr;
  Element card(container<QVBoxLayout>(
      nullptr, id, fmt::format("Offline dictionary answer for {}", article->headword), px(8.0 / 14),
      {}, &layout));
  layout->addWidget(text_line(card.get(), article->headword, {18.0 / 14, 600, 1.2},
                              theme.popover_foreground,
                              fmt::format("{}-dictionary-headword", card_id)));
  if (!article->pronunciations.empty()) {
    layout->addWidget(text_line(card.get(), join(article->pronunciations, kMiddleDot),
                                {0.75, 400, 1.3}, theme.muted_foreground,
                                fmt::format("{}-dictionary-pronunciations", card_id)));
  }
  std::vector<const SenseView*> meanings;
  for (const auto& sense : article->senses) meanings.push_back(&sense);
  if (mode == CardMode::Full) {
    for (const auto& sense : article->more_senses) meanings.push_back(&sense);
  }
  for (std::size_t i = 0; i < meanings.size(); ++i) {
    add_meaning(*layout, card_id, i, meanings.size(), *meanings[i], mode, theme);
  }
  if (extra_elements[0] || extra_elements[1]) {
    QHBoxLayout* row_layout = nullptr;
    auto* row =
        container<QHBoxLayout>(card.get(), fmt::format("{}-dictionary-disclosures", card_id),
                               "Dictionary details", px(8.0 / 14), {}, &row_layout);
    for (auto& extra : extra_elements) {
      if (extra) row_layout->addWidget(extra.release(), 0, Qt::AlignVCenter);
    }
    row_layout->addStretch(1);
    layout->addWidget(row);
  }
  return card;
}

Element render_body(std::string_view prefix, const LookupPresentation& presentation,
                    std::vector<Element> section_elements, const SurfaceContext& cx) {
  const auto& theme = cx.theme;
  struct Result {
    const DictionarySectionView* section;
    Element element;
  };
  std::vector<Result> results;
  std::vector<const DictionarySectionView*> misses;
  for (std::size_t i = 0; i < presentation.sections.size(); ++i) {
    Element element = i < section_elements.size() ? std::move(section_elements[i]) : nullptr;
    const auto& section = presentation.sections[i];
    if (section.article) {
      results.push_back({&section, std::move(element)});
    } else {
      misses.push_back(&section);  // its element is dropped here
    }
  }

  QVBoxLayout* layout = nullptr;
  Element body(container<QVBoxLayout>(nullptr, fmt::format("{}-lookup-overlay-body", prefix),
                                      "Lookup result", 0, {}, &layout));
  const QMargins section_padding(px(16.0 / 14), px(12.0 / 14), px(16.0 / 14), px(12.0 / 14));

  if (!std::holds_alternative<lookup::presentation::AiNone>(presentation.ai)) {
    QVBoxLayout* section_layout = nullptr;
    auto* section =
        container<QVBoxLayout>(body.get(), fmt::format("{}-lookup-answer-section", prefix),
                               "AI Context", 0, section_padding, &section_layout);
    if (!presentation.sections.empty()) set_rule(*section, "bottom", theme.border);
    QVBoxLayout* block_layout = nullptr;
    auto* block = container<QVBoxLayout>(section, fmt::format("{}-lookup-answer-block", prefix),
                                         "Lookup answer", px(8.0 / 14), {}, &block_layout);
    add_ai(*block_layout, *block, prefix, presentation.ai, theme);
    section_layout->addWidget(block);
    layout->addWidget(section);
  }

  for (std::size_t r = 0; r < results.size(); ++r) {
    const auto& section = *results[r].section;
    const std::string card_id = fmt::format("{}-dictionary-{}", prefix, section.dictionary_id);
    QVBoxLayout* section_layout = nullptr;
    auto* frame = container<QVBoxLayout>(body.get(), fmt::format("{}-source", card_id),
                                         fmt::format("Offline dictionary source {}", section.title),
                                         px(8.0 / 14), section_padding, &section_layout);
    const bool last = r + 1 == results.size();
    if (!last || !misses.empty()) set_rule(*frame, "bottom", theme.border);
    auto card = render_dictionary_cards(card_id, &*section.article, card_mode(section.expansion),
                                        {std::move(results[r].element), nullptr}, cx);
    card->setParent(frame);
    section_layout->addWidget(card.release());
    section_layout->addWidget(
        text_line(frame, section.title, {0.75, 400, 1.4}, theme.muted_foreground));
    layout->addWidget(frame);
  }

  if (!misses.empty()) {
    QVBoxLayout* group_layout = nullptr;
    auto* group = container<QVBoxLayout>(body.get(), fmt::format("{}-dictionary-statuses", prefix),
                                         "Dictionaries without a result", px(4.0 / 14),
                                         section_padding, &group_layout);
    group_layout->addWidget(text_line(group, "Not found in selected dictionaries", {0.75, 600, 1.4},
                                      theme.muted_foreground));
    for (const auto& row : status_rows(misses)) {
      group_layout->addWidget(text_line(group, row, {0.75, 400, 1.35}, theme.muted_foreground));
    }
    layout->addWidget(group);
  }
  return body;
}

Element render_surface(std::string_view prefix, const LookupPresentation& presentation,
                       std::vector<Element> section_elements, Element action_element,
                       const SurfaceContext& cx) {
  const auto& theme = cx.theme;
  auto root = std::make_unique<Panel>(theme);
  velm_qt::set_element(*root, fmt::format("{}-lookup-overlay", prefix), "Lookup overlay window");
  auto* layout = new QVBoxLayout(root.get());
  // The border stays visible round the content.
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);

  if (const auto& status = presentation.notice) {
    QVBoxLayout* column_layout = nullptr;
    const int pad = px(16.0 / 14);
    auto* column = container<QVBoxLayout>(
        root.get(), fmt::format("{}-lookup-overlay-status", prefix), "Lookup status", px(12.0 / 14),
        {pad, pad, pad, pad}, &column_layout);
    column_layout->addStretch(1);
    if (status->loading) {
      column_layout->addWidget(make_spinner(theme.muted_foreground).release(), 0, Qt::AlignHCenter);
    }
    auto* message = text_line(column, status->message, {0.875, 400, 1.4}, theme.foreground,
                              fmt::format("{}-lookup-overlay-status-message", prefix));
    message->setAlignment(Qt::AlignHCenter);
    column_layout->addWidget(message);
    if (status->detail) {
      auto* detail = text_line(column, *status->detail, {0.75, 400, 1.4}, theme.muted_foreground,
                               fmt::format("{}-lookup-overlay-status-detail", prefix));
      detail->setAlignment(Qt::AlignHCenter);
      column_layout->addWidget(detail);
    }
    if (action_element) column_layout->addWidget(action_element.release(), 0, Qt::AlignHCenter);
    column_layout->addStretch(1);
    layout->addWidget(column, 1);
  } else {
    auto* scroll = new QScrollArea(root.get());
    velm_qt::set_element(*scroll, fmt::format("{}-lookup-overlay-scroll", prefix),
                         "Lookup overlay content");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    QVBoxLayout* content_layout = nullptr;
    auto* content =
        container<QVBoxLayout>(nullptr, fmt::format("{}-lookup-overlay-scroll-content", prefix), {},
                               0, {}, &content_layout);
    content_layout->addWidget(
        render_body(prefix, presentation, std::move(section_elements), cx).release());
    content_layout->addStretch(1);
    scroll->setWidget(content);
    // The scroll area fills its content by default; the panel's fill shows through instead.
    content->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);
    if (action_element) {
      QHBoxLayout* bar_layout = nullptr;
      auto* bar = container<QHBoxLayout>(
          root.get(), fmt::format("{}-overlay-action-bar", prefix), "Lookup overlay action", 0,
          {px(16.0 / 14), px(8.0 / 14), px(16.0 / 14), px(12.0 / 14)}, &bar_layout);
      set_rule(*bar, "top", theme.border);
      bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
      bar_layout->addStretch(1);
      bar_layout->addWidget(action_element.release(), 0, Qt::AlignVCenter);
      layout->addWidget(bar);
    }
  }
  fade_in(*root, fmt::format("{}-lookup-enter", prefix), cx);
  return root;
}

}  // namespace glimmary::ui::lookup_surface
