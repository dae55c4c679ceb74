// The UI preview's canvas: the theme's design tokens and the shared controls in each of their
// states, drawn with the active theme. Its controls change only the preview window's count and
// switch, and the log.

#include "ui/kit/app_icon.hpp"
#include "ui/pages/debug/debug_page_view.hpp"
#include "ui/previews/preview.hpp"

#include <fmt/format.h>

#include <utility>

namespace glimmary::ui::preview {

namespace {

// One colour tile: the caption, and the two keys handed to theme_color for its fill.
struct Token {
  std::string_view label;
  std::string_view colour;  // theme key
  std::string_view fallback;
};

// Eleven colours at seven tiles a line give one line of seven and one of four. The tile's element
// id is made from the label, so labels must differ from each other.
constexpr Token kColours[] = {
    {"Background", "background", "background"},
    {"Foreground", "foreground", "foreground"},
    {"Muted", "muted.background", "muted"},
    {"Muted foreground", "muted.foreground", "foreground"},
    {"Border", "border", "border"},
    {"Primary", "primary.background", "primary"},
    {"Accent", "accent.background", "accent"},
    {"Success", "success.background", "success"},
    {"Warning", "warning.background", "warning"},
    {"Danger", "danger.background", "danger"},
    {"Info", "info.background", "info"},
};

// A captioned pixel length. The spacing, radius and type scale tables share it, and tokens_section
// decides whether the number is a width, a corner radius or a font size.
struct Length {
  std::string_view label;
  int px;
};
// The number in each label is plain text, not derived from `px`; change both together.
constexpr Length kSpacing[] = {{"Space XS · 4", 4},
                               {"Space SM · 8", 8},
                               {"Space MD · 12", 12},
                               {"Space LG · 16", 16},
                               {"Space XL · 20", 20}};
// The first tile is drawn with the radius its label names.
constexpr Length kRadii[] = {{"Radius · 6", 6}, {"Radius LG · 8", 8}};
// Here `px` is the font size of the sample sentence.
constexpr Length kTypeScale[] = {{"Section · 12", 12},
                                 {"Body · 14", 14},
                                 {"Subtitle · 15", 15},
                                 {"Header · 20", 20},
                                 {"Title · 24", 24}};

// One row of the multilingual card: a caption and the text that is drawn under it at two sizes.
struct Sample {
  std::string_view label;
  std::string_view text;
};
// The last sample repeats the same four characters for zh and ja within one string, so it shows
// which glyph forms the font choice gives to shared code points.
constexpr Sample kSamples[] = {
    {"Japanese (ja)", "漢字とひらがな・カタカナの混在 — 思いがけない発見"},
    {"Chinese Simplified (zh-Hans)", "意外发现的简体中文字形显示"},
    {"Chinese Traditional (zh-Hant)", "意外發現的繁體中文字形顯示"},
    {"Korean (ko)", "뜻밖의 발견 — 한국어 한글 표시 확인"},
    {"Latin diacritics", "café · señor · naïve · Œuvre · groß · piñata · ação"},
    {"Cyrillic (ru)", "Кириллица: счастливая случайная находка"},
    {"Mixed script", "serendipity — 思いがけない発見 (a happy accident)"},
    {"Han unification zh / ja", "zh 雪 直 海 戸  /  ja 雪 直 海 戸"},
};

// An empty row used as a coloured box. It has no content to take a size from, so the size is fixed
// here, and the caller adds fill, border and radius.
std::unique_ptr<BoxNode> swatch(int width, int height) {
  auto box = row();
  box->setFixedSize(len(width), len(height));
  return box;
}

// Tiles of 132 px with 14 px gaps: seven fit the preview window's canvas on one line.
constexpr std::size_t kTilesPerLine = 7;

// Builds the four token groups in order: colours, spacing, radii and type scale. The first three
// are lists of tiles passed to `wrapping`; the type scale is a column, since its samples differ in
// height and need a line each.
Element tokens_section() {
  auto part = section("design-tokens", "Tokens");
  std::vector<Element> colours;
  for (const Token& token : kColours) {
    auto fill = swatch(44, 44);
    // Colour tiles take the theme's own radius, unlike the radius tiles below, which use the fixed
    // values of their table.
    fill->radius(theme_radius()).border(theme_color("border"));
    fill->background(theme_color(token.colour, token.fallback));
    colours.push_back(token_tile(token.label, std::move(fill)));
  }
  part->add(wrapping("tokens-colors", "Color tokens", std::move(colours), kTilesPerLine, rem(1)));

  std::vector<Element> spacing;
  for (const Length& token : kSpacing) {
    // The token is the bar's width and the height stays at 44, so Space XS is a strip 4 wide and
    // Space XL one 20 wide.
    auto bar = swatch(token.px, 44);
    // The light themes' accent is close to their background; the primary colour shows the bar.
    bar->background(theme_color("primary.background"));
    spacing.push_back(token_tile(token.label, std::move(bar)));
  }
  part->add(wrapping("tokens-spacing", "Spacing tokens", std::move(spacing), kTilesPerLine, rem(1),
                     Qt::AlignBottom));

  std::vector<Element> radii;
  for (const Length& token : kRadii) {
    auto box = swatch(44, 44);
    box->background(theme_color("muted.background")).border(theme_color("border"));
    box->radius(token.px);
    radii.push_back(token_tile(token.label, std::move(box)));
  }
  part->add(wrapping("tokens-radii", "Radius tokens", std::move(radii), kTilesPerLine, rem(1)));

  auto type = column("tokens-type", "Type scale tokens");
  type->gap(rem(0.5));
  for (const Length& token : kTypeScale) {
    auto line = row();
    line->gap(rem(1));
    auto label = text(token.label, muted({.size_px = 12}));
    // The same width for every label makes the sample sentences start at one left edge, and
    // aligning both to the bottom keeps a 12 px label level with the foot of a 24 px sample.
    label->setFixedWidth(len(132));
    line->add(std::move(label), 0, Qt::AlignBottom);
    line->add(text("The quick brown fox", {.size_px = static_cast<double>(token.px)}), 1,
              Qt::AlignBottom);
    type->add(std::move(line));
  }
  part->add(std::move(type));
  return part;
}

// A button whose click reaches PreviewWindow::control_action with the given action name. The
// disabled specimens are built with plain `button` instead, as they need no handler.
Element counted_button(std::string_view id, std::string_view label, std::string_view variant,
                       std::string_view action, const PreviewHandle& handle) {
  auto b = button(id, label, {}, {}, variant);
  b->setToolTip(qstr(label));
  // The action is copied into the handler because the handler outlives this call, while a
  // string_view would only refer to the caller's text. `bind` drops the click when the preview
  // view is gone.
  b->on_click(handle.bind(
      [action = std::string(action)](PreviewWindow& v, auto& c) { v.control_action(action, c); }));
  return b;
}

}  // namespace

// The fixed width of 132 is what kTilesPerLine counts on: seven tiles and six gaps of 14 take 7 ×
// 132 + 6 × 14 = 1008 px, within the window's 1280. A wider tile needs a smaller count per line.
std::unique_ptr<BoxNode> token_tile(std::string_view label, Element swatch_element) {
  auto tile = column(fmt::format("token-{}", id_slug(label)), fmt::format("{} token", label));
  tile->gap(len(8));
  tile->setFixedWidth(len(132));
  tile->add(std::move(swatch_element), 0, Qt::AlignLeft);
  tile->add(text(label, muted({.size_px = 12})));
  return tile;
}

// The card is built anew from the two values passed in and keeps no state, so a click shows its
// effect only after the view has changed its fields and redrawn. Indexes 0 to 3 have a case of
// their own; any other index gives the multilingual card.
Element component_card(std::uint64_t element_action_count, bool ai_context_switch, int index,
                       const PreviewHandle& handle) {
  switch (index) {
    case 0: {
      auto block = card("ui-button-invariants", "Action buttons",
                        "Primary lookup actions, secondary setup actions, disabled states, "
                        "loading states, and long product labels.");
      auto states = row("ui-button-state-row", "Button states");
      states->gap(rem(0.5));
      states->add(counted_button("ui-primary-action", "Open lookup overlay", "primary",
                                 "open lookup overlay", handle));
      states->add(counted_button("ui-outline-action", "Manage dictionaries", "outline",
                                 "manage dictionaries", handle));
      states->add(counted_button("ui-ghost-action", "Copy diagnostics", "ghost", "copy diagnostics",
                                 handle));
      // Shows the loading look through the loader icon and the disabled state alone; no work runs
      // behind it.
      auto loading = button("ui-loading-action", "Installing", {}, "icons/loader.svg", "outline");
      loading->setToolTip(QStringLiteral("Installing")).setEnabled(false);
      states->add(std::move(loading));
      auto disabled = button("ui-disabled-action", "Remove unavailable", {}, {}, "outline");
      disabled->setToolTip(QStringLiteral("Remove unavailable")).setEnabled(false);
      states->add(std::move(disabled));
      // Takes up the spare width, so the buttons stay together on the left instead of spreading
      // over the row.
      states->add_stretch();
      block->add(std::move(states));
      // Frame and button share a width of 360, which holds the long label to a narrow space
      // however wide the window is.
      auto frame = row("ui-button-long-label-frame", "Long button label frame");
      frame->setFixedWidth(len(360));
      auto long_label =
          counted_button("ui-long-label-action",
                         "Add downloaded dictionary from language pack with a very long name",
                         "outline", "long dictionary label", handle);
      long_label->setFixedWidth(len(360));
      frame->add(std::move(long_label));
      block->add(std::move(frame));
      block->add(debug_page::info_row_owned("ui-element-button", "Element action count",
                                            fmt::format("{}", element_action_count)));
      return block;
    }
    case 1: {
      auto block = card("ui-switch-invariants", "Toggle controls",
                        "AI Context, disabled dictionary settings, accessible labels, and click "
                        "feedback.");
      auto ai = check_box("ui-element-switch", "AI Context card", ai_context_switch);
      // The handler carries the state to set, not a request to flip: a box drawn checked sends
      // toggle(false). A second click before the redraw would therefore send the same value again.
      ai->on_click(handle.bind(
          [checked = !ai_context_switch](PreviewWindow& v, auto& c) { v.toggle(checked, c); }));
      block->add(std::move(ai));
      // Drawn checked and disabled at once, a combination the live switch above never shows.
      auto disabled = check_box("ui-disabled-switch", "Dictionary source unavailable", true);
      disabled->setEnabled(false);
      block->add(std::move(disabled));
      block->add(info_row("ui-element-switch", "AI Context state",
                          ai_context_switch ? "Checked" : "Unchecked"));
      return block;
    }
    case 2: {
      auto block = card("ui-status-count-review", "Status counts",
                        "Count badges that cap long counts and keep the full count readable.");
      auto counts = row("ui-status-count-row", "Status count states");
      counts->gap(rem(1));
      // A count of 108 with a cap of 99 makes the badge read "99+".
      auto updates = status_count_row("ui-status-count-dictionary-updates", "Dictionary updates",
                                      108, 99, theme_color("danger.background"));
      updates->setFixedWidth(len(260));
      counts->add(std::move(updates), 0, Qt::AlignVCenter);
      counts->add_stretch();
      block->add(std::move(counts));
      block->add(info_row("ui-status-count", "Status count row", "Dictionary result ready"));
      return block;
    }
    case 3: {
      auto block = card("ui-notice-invariants", "Product notices",
                        "Owned warning notice: short and long messages.");
      // Makes a new icon per call, because each notice takes ownership of the icon it is given and
      // one icon cannot sit in two notices.
      auto warning_icon = [] {
        auto made = icon(AppIcon::WarningCircle);
        made->set_size(len(16));
        made->set_color(theme_color("warning.background"));
        return made;
      };
      block->add(notice_card("ui-notice-short", warning_icon(),
                             "The English to Russian dictionary is not installed."));
      block->add(notice_card("ui-notice-long", warning_icon(),
                             "A longer notice to check wrapping: install the English to Russian "
                             "dictionary before using offline lookup for this language pair."));
      return block;
    }
    default: {
      auto block = card("ui-multilingual-review", "Multilingual text",
                        "Every shipping script at overlay text sizes — check tofu, baselines, "
                        "wrapping, Han glyphs.");
      // Row ids use the index, 0 to 7, so rewording a label leaves them unchanged; inserting a
      // sample shifts the ids after it.
      for (std::size_t i = 0; i < std::size(kSamples); ++i) {
        auto sample = column(fmt::format("ui-multilingual-row-{}", i),
                             fmt::format("Multilingual sample {}", kSamples[i].label));
        sample->gap(len(4));
        sample->add(caption_label(kSamples[i].label));
        // The same text is drawn twice, large at 22 px and muted at 14 px, so glyphs and baselines
        // can be compared between sizes.
        sample->add(text(kSamples[i].text, {.size_px = 22}));
        sample->add(text(kSamples[i].text, muted({.size_px = 14})));
        block->add(std::move(sample));
      }
      return block;
    }
  }
}

// Puts the tokens first and the component cards below them. The whole tree is built again for each
// call from the count and the switch it receives.
Element ui_primitives_canvas(std::uint64_t element_action_count, bool ai_context_switch,
                             const PreviewHandle& handle) {
  auto canvas = column("ui-primitives-preview-canvas", "UI Primitives preview canvas");
  canvas->gap(rem(1.25));
  canvas->add(tokens_section());
  auto components = section("ui-components", "Components");
  // The bound must match the cases of component_card: a card added there stays undrawn until this
  // number is raised.
  for (int index = 0; index < 5; ++index) {
    components->add(component_card(element_action_count, ai_context_switch, index, handle));
  }
  canvas->add(std::move(components));
  return canvas;
}

}  // namespace glimmary::ui::preview
