#include "ui/lookup_windows/lookup_surface.hpp"

#include "lookup/snapshot.hpp"
#include "ui/kit/assets.hpp"
#include "ui/kit/kit_icons.hpp"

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
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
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

namespace view = velm_qt::view;
using Node = view::Node;
using NodePtr = std::unique_ptr<Node>;

// The three colours of the lookup texts, taken from the theme by the texts' style sheet.
enum class Tone { Foreground, Muted, Heading };

// The looks of the lookup texts: size in pixels, weight and tone. Each has a rule in the style
// sheet of the lookup root (text_sheet), so a label names its look by a property instead of
// carrying a style sheet of its own: a sheet per label costs a style of its own for every label,
// and each is worked out again whenever the label moves into the tree. The list holds only the
// looks in use, since the root's sheet is read again for every lookup window.
struct Look {
  int size;
  int weight;
  Tone tone;
};
constexpr Look kLooks[] = {
    {11, 400, Tone::Muted},   {11, 600, Tone::Muted},      {12, 400, Tone::Foreground},
    {12, 400, Tone::Muted},   {14, 400, Tone::Foreground}, {16, 400, Tone::Foreground},
    {18, 600, Tone::Heading}, {22, 600, Tone::Foreground},
};

// Each tone's name in the texts' property and its colour in the theme, in the order of Tone.
constexpr std::pair<std::string_view, QColor SurfaceTheme::*> kTones[] = {
    {"foreground", &SurfaceTheme::foreground},
    {"muted", &SurfaceTheme::muted_foreground},
    {"heading", &SurfaceTheme::popover_foreground},
};

std::string_view tone_name(Tone tone) {
  return kTones[static_cast<std::size_t>(tone)].first;
}

QColor tone_color(Tone tone, const SurfaceTheme& theme) {
  return theme.*kTones[static_cast<std::size_t>(tone)].second;
}

std::string label_rule(std::string_view selector, const QColor& color, int size, int weight) {
  return fmt::format(
      "{} {{ color: {}; font-size: {}px; font-weight: {}; background: transparent; }}\n", selector,
      css(color).toStdString(), size, weight);
}

// A label of outside text: always plain text, wrapping, selectable with the mouse (the window's
// copy action reads the selection). Its text is set only when it changed, so a selection in it
// survives renders that leave it alone.
// The text with a break opportunity (a zero-width space) between the characters of each word
// too long to fit a line, so that the label wraps it at the card's edge instead of cutting it
// there; shorter words keep breaking only at spaces. For display only: the accessible name keeps
// the text as it is.
QString breakable(std::string_view text) {
  constexpr int kLongWord = 16;
  const QString in = qstr(text);
  QString out;
  int run = 0;
  for (qsizetype i = 0; i < in.size(); ++i) {
    const QChar c = in[i];
    if (c.isSpace()) {
      run = 0;
    } else if (!c.isLowSurrogate() && !c.isMark()) {
      ++run;
      // Only inside a word already known to be long: look ahead for its length.
      if (run > 1) {
        qsizetype end = i;
        while (end < in.size() && !in[end].isSpace()) ++end;
        qsizetype start = i;
        while (start > 0 && !in[start - 1].isSpace()) --start;
        if (end - start > kLongWord) out.append(QChar(0x200B));
      }
    }
    out.append(c);
  }
  return out;
}

NodePtr text_line(std::string_view text, TextStyle style, Tone tone, std::string_view id = {},
                  std::string_view name = {}, Qt::Alignment alignment = {}) {
  auto node = std::make_unique<Node>("lookup-text", [] {
    auto* label = new QLabel();
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFocusPolicy(Qt::NoFocus);
    // A word longer than the line is clipped rather than widening the panel.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(1);
    return label;
  });
  node->set_element(id, name);
  node->setText(qstr(text));
  const int size = px(style.rem);
  if (std::ranges::any_of(kLooks, [&](const Look& look) {
        return look.size == size && look.weight == style.weight && look.tone == tone;
      })) {
    node->property<QLabel, QString>(
        "lookup-text", qstr(fmt::format("{}-{}-{}", size, style.weight, tone_name(tone))),
        [](QLabel& l, const QString& v) {
          l.setProperty("lookup-text", v);
          // Qt matches a rule on a property when it styles the label: one already styled is
          // styled again for its new look.
          if (l.testAttribute(Qt::WA_WState_Polished)) {
            l.style()->unpolish(&l);
            l.style()->polish(&l);
          }
        });
  } else {
    // A look without a rule carries its own sheet.
    node->setStyleSheet(
        qstr(label_rule("QLabel", tone_color(tone, SurfaceTheme::current()), size, style.weight)));
  }
  node->setProperty("rem", style.rem);
  node->setProperty("line_height", style.line_height);
  if (alignment) {
    node->property<QLabel, int>(
        "alignment", static_cast<int>(alignment),
        [](QLabel& l, const int& v) { l.setAlignment(static_cast<Qt::Alignment>(v)); },
        static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter));
  }
  return node;
}

}  // namespace

QString text_sheet(const SurfaceTheme& theme) {
  static std::optional<std::pair<SurfaceTheme, QString>> made;
  if (made && made->first == theme) return made->second;
  std::string sheet;
  for (const Look& look : kLooks) {
    sheet += label_rule(fmt::format("QLabel[lookup-text=\"{}-{}-{}\"]", look.size, look.weight,
                                    tone_name(look.tone)),
                        tone_color(look.tone, theme), look.size, look.weight);
  }
  made.emplace(theme, qstr(sheet));
  return made->second;
}

namespace {

// A plain container with a box layout of the given gap and padding (left, top, right, bottom).
template <class Layout>
NodePtr container(std::string_view id, std::string_view name, int gap, QMargins padding) {
  constexpr bool vertical = std::is_same_v<Layout, QVBoxLayout>;
  auto node = std::make_unique<Node>(vertical ? "lookup-column" : "lookup-row", [] {
    auto* frame = new QFrame();
    auto* layout = new Layout(frame);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    return frame;
  });
  node->set_element(id, name);
  node->template property<QFrame, int>("gap", gap,
                                       [](QFrame& f, const int& v) { f.layout()->setSpacing(v); });
  node->template property<QFrame, QMargins>(
      "padding", padding, [](QFrame& f, const QMargins& v) { f.layout()->setContentsMargins(v); });
  return node;
}

// A 1-pixel rule in the border colour on one side of a frame (marked for tests and screenshots
// alike by the property "rule").
void set_rule(Node& frame, std::string_view side, const QColor& color) {
  frame.setProperty("rule", qstr(side));
  frame.setStyleSheet(QString::fromStdString(
      fmt::format("QFrame[rule=\"{0}\"] {{ border: none; border-{0}: 1px solid {1}; }}", side,
                  css(color).toStdString())));
}

// The kit's spinner: the loader icon on a repeating 0.8-second turn.
class Spinner final : public QWidget {
 public:
  explicit Spinner(int size) {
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
  void set_color(const QColor& color) {
    pixmap_ = themed_icon("icons/loader.svg", color).pixmap(width());
    update();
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
  Panel() {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    // The border stays visible round the content.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
  }
  void set_theme(const SurfaceTheme& theme) {
    theme_ = theme;
    setStyleSheet(text_sheet(theme));
    update();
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

// The content of the results' scroll area. The scroll area fills its content when it takes it
// (after placing it); the panel's fill shows through instead.
class ScrollContent final : public QFrame {
 public:
  ScrollContent() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::ShowToParent) setAutoFillBackground(false);
    return QFrame::event(event);
  }
};

// The fade-in of the panel, keyed by its animation id: it plays once per window.
void fade_in(QWidget& root, const std::string& animation_id, std::set<std::string>* played,
             int duration_ms) {
  if (played == nullptr || !played->insert(animation_id).second) return;
  auto* effect = new QGraphicsOpacityEffect(&root);
  effect->setOpacity(0);
  root.setGraphicsEffect(effect);
  auto* animation = new QPropertyAnimation(effect, "opacity", &root);
  animation->setObjectName(qstr(animation_id));
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  animation->setDuration(duration_ms);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  // The effect costs a repaint through an off-screen buffer: drop it once the panel is opaque.
  QObject::connect(animation, &QPropertyAnimation::finished, &root,
                   [&root] { root.setGraphicsEffect(nullptr); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// A widget built elsewhere, placed as it is (the eager callers' buttons).
Desc adopt(Element widget) {
  if (!widget) return nullptr;
  auto held = std::make_shared<Element>(std::move(widget));
  return view::custom("lookup-adopted", [held]() -> QWidget* { return held->release(); });
}

std::vector<Desc> adopt_all(std::vector<Element> widgets) {
  std::vector<Desc> out;
  out.reserve(widgets.size());
  for (auto& w : widgets) out.push_back(adopt(std::move(w)));
  return out;
}

// Builds a description's widgets at once; with a theme, the root carries the texts' rules.
Element mount(Desc desc, const SurfaceTheme* theme = nullptr) {
  view::RenderCounts counts;
  auto mounted = view::reconcile(nullptr, std::move(desc), nullptr, counts);
  if (theme != nullptr) mounted->widget->setStyleSheet(text_sheet(*theme));
  return Element(mounted->widget.data());
}

// ---- cards ----

std::string header_text(std::size_t n, std::size_t total, const std::optional<std::string>& label) {
  if (total >= 2) return fmt::format("{}. {}", n, label.value_or(""));
  return label.value_or("");
}

NodePtr describe_meaning(std::string_view card_id, std::size_t i, std::size_t total,
                         const SenseView& sense, CardMode mode) {
  auto meaning = container<QVBoxLayout>(fmt::format("{}-dictionary-meaning-{}", card_id, i), {},
                                        px(4.0 / 14), {});
  std::vector<std::string> spoken;
  if (total >= 2 || sense.part_of_speech) {
    meaning->add(
        text_line(header_text(i + 1, total, sense.part_of_speech), {0.75, 600, 1.2}, Tone::Muted));
  }
  if (sense.part_of_speech) spoken.push_back(*sense.part_of_speech);
  if (sense.gloss) {
    meaning->add(text_line(*sense.gloss, {0.75, 400, 1.3}, Tone::Muted));
    spoken.push_back(*sense.gloss);
  }
  std::vector<std::string> glosses = sense.meanings;
  if (mode == CardMode::Full) {
    glosses.insert(glosses.end(), sense.extra_meanings.begin(), sense.extra_meanings.end());
  }
  meaning->add(text_line(join(glosses, kMiddleDot), {16.0 / 14, 400, 1.35}, Tone::Foreground));
  spoken.insert(spoken.end(), glosses.begin(), glosses.end());
  const std::size_t shown = mode == CardMode::Compact
                                ? std::min<std::size_t>(1, sense.examples.size())
                                : sense.examples.size();
  if (shown > 0) {
    auto examples =
        container<QVBoxLayout>(fmt::format("{}-meaning-{}-dictionary-examples", card_id, i),
                               "Dictionary examples", px(4.0 / 14), {});
    for (std::size_t k = 0; k < shown; ++k) {
      const auto& [text, translation] = sense.examples[k];
      auto example =
          container<QVBoxLayout>(fmt::format("{}-meaning-{}-dictionary-example-{}", card_id, i, k),
                                 fmt::format("Dictionary example {}", k + 1), px(4.0 / 14), {});
      example->add(text_line(text, {0.875, 400, 1.35}, Tone::Foreground));
      spoken.push_back(text);
      if (translation) {
        example->add(text_line(*translation, {0.875, 400, 1.35}, Tone::Muted));
        spoken.push_back(*translation);
      }
      examples->add(std::move(example));
    }
    meaning->add(std::move(examples));
  }
  meaning->name = join(spoken, ". ");
  return meaning;
}

CardMode card_mode(SectionExpansion expansion) {
  return expansion == SectionExpansion::Expanded ? CardMode::Full : CardMode::Compact;
}

// ---- AI section ----

void add_ai(Node& block, std::string_view prefix, const lookup::presentation::AiSectionView& ai,
            const SurfaceTheme& theme) {
  if (const auto* message = std::get_if<AiMessage>(&ai)) {
    block.add(text_line(message->text, {1, 400, 1.45}, Tone::Foreground,
                        fmt::format("{}-lookup-body-text", prefix)));
    return;
  }
  const auto* answer = std::get_if<AiCard>(&ai);
  if (answer == nullptr) return;
  auto fields = container<QVBoxLayout>(fmt::format("{}-lookup-ai-fields", prefix),
                                       "AI Context answer", px(8.0 / 14), {});
  if (!lookup::snapshot::trim_unicode(answer->headword).empty()) {
    fields->add(text_line(answer->headword, {0.875, 400, 1.4}, Tone::Muted,
                          fmt::format("{}-lookup-ai-entry", prefix)));
  }
  if (answer->translation) {
    std::string text = *answer->translation;
    if (answer->streaming && !answer->explanation) text = fmt::format("{} {}", text, kCaret);
    auto headline = text_line(text, {22.0 / 14, 600, 1.2}, Tone::Foreground,
                              fmt::format("{}-lookup-ai-translation", prefix), text);
    // The headline is the largest text of the card: a long word wraps rather than run off it.
    headline->setText(breakable(text));
    fields->add(std::move(headline));
  }
  if (answer->also) {
    fields->add(text_line(*answer->also, {0.875, 400, 1.4}, Tone::Muted,
                          fmt::format("{}-lookup-ai-alternatives", prefix)));
  }
  if (answer->explanation) {
    std::string text = *answer->explanation;
    if (answer->streaming) text = fmt::format("{} {}", text, kCaret);
    fields->add(text_line(text, {1, 400, 1.45}, Tone::Foreground,
                          fmt::format("{}-lookup-ai-explanation", prefix)));
  }
  if (answer->streaming && !answer->translation && !answer->also && !answer->explanation) {
    auto row = container<QHBoxLayout>(fmt::format("{}-lookup-ai-streaming-status", prefix), {},
                                      px(8.0 / 14), {});
    row->property<QFrame, int>(
        "layout-alignment", static_cast<int>(Qt::AlignVCenter),
        [](QFrame& f, const int& v) { f.layout()->setAlignment(static_cast<Qt::Alignment>(v)); });
    row->add(describe_spinner(theme.muted_foreground));
    row->add(
        text_line(answer->placeholder.value_or("AI is writing..."), {0.875, 400, 1.4}, Tone::Muted),
        1);
    fields->add(std::move(row));
  }
  block.add(std::move(fields));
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

namespace {

// The icon at `path` with currentColor as `color`, drawn now; null when it cannot be drawn.
QIcon draw_icon(std::string_view path, const QColor& color) {
  const ui::kit::assets::EmbeddedAssets assets(kit_icons());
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

}  // namespace

QIcon themed_icon(std::string_view path, const QColor& color) {
  // Drawing an icon's SVG at five sizes takes milliseconds, and every spinner and button asks
  // again at each lookup and render; the embedded icons never change, so each colour of one is
  // drawn once. (UI thread only, like the pixmaps; never destroyed, since pixmaps must not be
  // freed after the application object is gone.)
  static auto& drawn = *new std::map<std::pair<std::string, QRgb>, QIcon>();
  const auto key = std::pair(std::string(path), color.rgba());
  if (auto it = drawn.find(key); it != drawn.end()) return it->second;
  QIcon icon = draw_icon(path, color);
  if (icon.isNull()) return icon;
  constexpr std::size_t kMaxIcons = 256;
  if (drawn.size() >= kMaxIcons) drawn.clear();
  drawn.emplace(key, icon);
  return icon;
}

Desc describe_spinner(const QColor& color, int size) {
  auto node = view::custom("lookup-spinner", [size]() -> QWidget* { return new Spinner(size); });
  node->property<Spinner, QColor>("spinner-color", color,
                                  [](Spinner& s, const QColor& c) { s.set_color(c); });
  return node;
}

Element make_spinner(const QColor& color, int size) {
  return mount(describe_spinner(color, size));
}

std::vector<std::string> status_rows(const std::vector<const DictionarySectionView*>& misses) {
  std::vector<std::string> rows;
  for (const auto* miss : misses) {
    if (miss->message)
      rows.push_back(fmt::format("{}{}{}", miss->title, kMiddleDot, *miss->message));
  }
  return rows;
}

Desc describe_dictionary_cards(std::string_view card_id, const ArticleView* article, CardMode mode,
                               std::array<Desc, 2> extra_elements,
                               [[maybe_unused]] const SurfaceContext& cx) {
  // The texts' colours come from the rules at the root of the lookup elements.
  const std::string id = fmt::format("{}-lookup-dictionary-result", card_id);
  if (article == nullptr) {
    auto card = view::widget<QFrame>("lookup-pending-card");
    card->set_element(id, "Dictionary result pending");
    return card;
  }
  auto card = container<QVBoxLayout>(
      id, fmt::format("Offline dictionary answer for {}", article->headword), px(8.0 / 14), {});
  card->add(text_line(article->headword, {18.0 / 14, 600, 1.2}, Tone::Heading,
                      fmt::format("{}-dictionary-headword", card_id)));
  if (!article->pronunciations.empty()) {
    card->add(text_line(join(article->pronunciations, kMiddleDot), {0.75, 400, 1.3}, Tone::Muted,
                        fmt::format("{}-dictionary-pronunciations", card_id)));
  }
  std::vector<const SenseView*> meanings;
  for (const auto& sense : article->senses) meanings.push_back(&sense);
  if (mode == CardMode::Full) {
    for (const auto& sense : article->more_senses) meanings.push_back(&sense);
  }
  for (std::size_t i = 0; i < meanings.size(); ++i) {
    card->add(describe_meaning(card_id, i, meanings.size(), *meanings[i], mode));
  }
  if (extra_elements[0] || extra_elements[1]) {
    auto row = container<QHBoxLayout>(fmt::format("{}-dictionary-disclosures", card_id),
                                      "Dictionary details", px(8.0 / 14), {});
    for (auto& extra : extra_elements) {
      if (extra) row->add(std::move(extra), 0, Qt::AlignVCenter);
    }
    row->add_stretch(1);
    card->add(std::move(row));
  }
  return card;
}

Element render_dictionary_cards(std::string_view card_id, const ArticleView* article, CardMode mode,
                                std::array<Element, 2> extra_elements, const SurfaceContext& cx) {
  return mount(describe_dictionary_cards(
                   card_id, article, mode,
                   {adopt(std::move(extra_elements[0])), adopt(std::move(extra_elements[1]))}, cx),
               &cx.theme);
}

Desc describe_body(std::string_view prefix, const LookupPresentation& presentation,
                   std::vector<Desc> section_elements, const SurfaceContext& cx) {
  const auto& theme = cx.theme;
  struct Result {
    const DictionarySectionView* section;
    Desc element;
  };
  std::vector<Result> results;
  std::vector<const DictionarySectionView*> misses;
  for (std::size_t i = 0; i < presentation.sections.size(); ++i) {
    Desc element = i < section_elements.size() ? std::move(section_elements[i]) : nullptr;
    const auto& section = presentation.sections[i];
    if (section.article) {
      results.push_back({&section, std::move(element)});
    } else {
      misses.push_back(&section);  // its element is dropped here
    }
  }

  auto body =
      container<QVBoxLayout>(fmt::format("{}-lookup-overlay-body", prefix), "Lookup result", 0, {});
  const QMargins section_padding(px(16.0 / 14), px(12.0 / 14), px(16.0 / 14), px(12.0 / 14));

  if (!std::holds_alternative<lookup::presentation::AiNone>(presentation.ai)) {
    auto section = container<QVBoxLayout>(fmt::format("{}-lookup-answer-section", prefix),
                                          "AI Context", 0, section_padding);
    if (!presentation.sections.empty()) set_rule(*section, "bottom", theme.border);
    auto block = container<QVBoxLayout>(fmt::format("{}-lookup-answer-block", prefix),
                                        "Lookup answer", px(8.0 / 14), {});
    add_ai(*block, prefix, presentation.ai, theme);
    // A sign-in started from this window that failed says so here, where it was started.
    if (const auto& attempt = presentation.sign_in; attempt && !attempt->waiting) {
      block->add(text_line("Sign-in failed", {0.875, 600, 1.4}, Tone::Foreground,
                           fmt::format("{}-lookup-ai-sign-in-failed", prefix)));
      block->add(text_line(attempt->failure, {0.875, 400, 1.4}, Tone::Muted,
                           fmt::format("{}-lookup-ai-sign-in-error", prefix)));
    }
    section->add(std::move(block));
    body->add(std::move(section));
  }

  for (std::size_t r = 0; r < results.size(); ++r) {
    const auto& section = *results[r].section;
    const std::string card_id = fmt::format("{}-dictionary-{}", prefix, section.dictionary_id);
    auto frame = container<QVBoxLayout>(fmt::format("{}-source", card_id),
                                        fmt::format("Offline dictionary source {}", section.title),
                                        px(8.0 / 14), section_padding);
    const bool last = r + 1 == results.size();
    if (!last || !misses.empty()) set_rule(*frame, "bottom", theme.border);
    frame->add(describe_dictionary_cards(card_id, &*section.article, card_mode(section.expansion),
                                         {std::move(results[r].element), nullptr}, cx));
    frame->add(text_line(section.title, {0.75, 400, 1.4}, Tone::Muted));
    body->add(std::move(frame));
  }

  if (!misses.empty()) {
    auto group =
        container<QVBoxLayout>(fmt::format("{}-dictionary-statuses", prefix),
                               "Dictionaries without a result", px(4.0 / 14), section_padding);
    group->add(text_line("Not found in selected dictionaries", {0.75, 600, 1.4}, Tone::Muted));
    for (const auto& row : status_rows(misses)) {
      group->add(text_line(row, {0.75, 400, 1.35}, Tone::Muted));
    }
    body->add(std::move(group));
  }
  return body;
}

Element render_body(std::string_view prefix, const LookupPresentation& presentation,
                    std::vector<Element> section_elements, const SurfaceContext& cx) {
  return mount(describe_body(prefix, presentation, adopt_all(std::move(section_elements)), cx),
               &cx.theme);
}

Desc describe_surface(std::string_view prefix, const LookupPresentation& presentation,
                      std::vector<Desc> section_elements, Desc action_element,
                      const SurfaceContext& cx) {
  const auto& theme = cx.theme;
  auto root = view::custom(
      "lookup-panel", []() -> QWidget* { return new Panel(); },
      [played = cx.played_animations, id = fmt::format("{}-lookup-enter", prefix),
       ms = theme.animation_ms, animate = theme.animations](QWidget& panel) {
        // Under the desktop's reduced motion the panel shows at once.
        if (animate) fade_in(panel, id, played, ms);
      });
  root->set_element(fmt::format("{}-lookup-overlay", prefix), "Lookup overlay window");
  root->property<Panel, SurfaceTheme>("panel-theme", theme,
                                      [](Panel& p, const SurfaceTheme& t) { p.set_theme(t); });

  if (const auto& status = presentation.notice) {
    const int pad = px(16.0 / 14);
    auto column = container<QVBoxLayout>(fmt::format("{}-lookup-overlay-status", prefix),
                                         "Lookup status", px(12.0 / 14), {pad, pad, pad, pad});
    column->add_stretch(1);
    if (status->loading) {
      column->add(describe_spinner(theme.muted_foreground), 0, Qt::AlignHCenter);
    }
    column->add(text_line(status->message, {0.875, 400, 1.4}, Tone::Foreground,
                          fmt::format("{}-lookup-overlay-status-message", prefix), {},
                          Qt::AlignHCenter));
    if (status->detail) {
      column->add(text_line(*status->detail, {0.75, 400, 1.4}, Tone::Muted,
                            fmt::format("{}-lookup-overlay-status-detail", prefix), {},
                            Qt::AlignHCenter));
    }
    if (action_element) column->add(std::move(action_element), 0, Qt::AlignHCenter);
    column->add_stretch(1);
    root->add(std::move(column), 1);
  } else {
    auto scroll = std::make_unique<Node>("lookup-scroll", [] {
      auto* area = new QScrollArea();
      area->setFrameShape(QFrame::NoFrame);
      area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      area->setWidgetResizable(true);
      area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
      area->viewport()->setAutoFillBackground(false);
      return area;
    });
    scroll->set_element(fmt::format("{}-lookup-overlay-scroll", prefix), "Lookup overlay content");
    auto content = std::make_unique<Node>("lookup-scroll-content",
                                          []() -> QWidget* { return new ScrollContent(); });
    content->set_element(fmt::format("{}-lookup-overlay-scroll-content", prefix));
    content->add(describe_body(prefix, presentation, std::move(section_elements), cx));
    content->add_stretch(1);
    scroll->add(std::move(content));
    root->add(std::move(scroll), 1);
    if (action_element) {
      auto bar = container<QHBoxLayout>(
          fmt::format("{}-overlay-action-bar", prefix), "Lookup overlay action", 0,
          {px(16.0 / 14), px(8.0 / 14), px(16.0 / 14), px(12.0 / 14)});
      set_rule(*bar, "top", theme.border);
      bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
      bar->add_stretch(1);
      bar->add(std::move(action_element), 0, Qt::AlignVCenter);
      root->add(std::move(bar));
    }
  }
  return root;
}

Element render_surface(std::string_view prefix, const LookupPresentation& presentation,
                       std::vector<Element> section_elements, Element action_element,
                       const SurfaceContext& cx) {
  return mount(describe_surface(prefix, presentation, adopt_all(std::move(section_elements)),
                                adopt(std::move(action_element)), cx));
}

}  // namespace glimmary::ui::lookup_surface
