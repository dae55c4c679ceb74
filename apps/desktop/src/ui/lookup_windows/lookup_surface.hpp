#pragma once

// The content of a lookup window, drawn from one presentation: a framed panel that shows either a
// centred status or the results (the AI section, one card per dictionary with a result, and the
// dictionaries without one), with the caller's buttons per section and in an action bar. The
// describe_ functions return element descriptions that a view::ViewRoot reconciles into the live
// widgets, so a window that follows its run keeps its cards, text selection and scroll position;
// the render_ functions build the same tree at once for callers that place widgets whole.

#include "lookup/presentation.hpp"

#include <velm-qt/view.hpp>

#include <QColor>
#include <QIcon>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace glimmary::ui::lookup_surface {

using lookup::presentation::ArticleView;
using lookup::presentation::DictionarySectionView;
using lookup::presentation::LookupPresentation;

// A built element: a widget without a parent until the caller places it.
using Element = std::unique_ptr<QWidget>;
// A described element, reconciled into widgets by a view::ViewRoot.
using Desc = velm_qt::view::Desc;

enum class CardMode : std::uint8_t { Full = 0, Standard = 1, Compact = 2 };

// The theme values the surface draws with, by role.
struct SurfaceTheme {
  QColor border;
  QColor popover_background;
  QColor popover_foreground;
  QColor foreground;        // main text
  QColor muted_foreground;  // captions, details, spinners
  bool dark = false;
  double radius = 4;
  int animation_ms = 150;
  bool animations = true;  // false under the desktop's reduced motion

  // The active theme of the component kit.
  static SurfaceTheme current();
  friend bool operator==(const SurfaceTheme&, const SurfaceTheme&) = default;
};

struct SurfaceContext {
  SurfaceTheme theme = SurfaceTheme::current();
  // The animation ids already played in the window being drawn: the fade-in plays only for an id
  // not yet in it (and adds it). Null: nothing is animated.
  std::set<std::string>* played_animations = nullptr;
};

// The whole panel, described. `section_elements[i]` belongs to `presentation.sections[i]` (missing
// or null entries: none); those of sections without an article are dropped.
Desc describe_surface(std::string_view prefix, const LookupPresentation& presentation,
                      std::vector<Desc> section_elements, Desc action_element,
                      const SurfaceContext& cx);
// The same panel built at once.
Element render_surface(std::string_view prefix, const LookupPresentation& presentation,
                       std::vector<Element> section_elements, Element action_element,
                       const SurfaceContext& cx);

// The rules of every look a lookup text can name, in `theme`'s colours: the style sheet of the
// root of the lookup elements (cards mounted under another root need it on their wrapper).
QString text_sheet(const SurfaceTheme& theme);

// The results view's body: the AI section, the dictionary sections with a result and the group
// of those without one.
Desc describe_body(std::string_view prefix, const LookupPresentation& presentation,
                   std::vector<Desc> section_elements, const SurfaceContext& cx);
Element render_body(std::string_view prefix, const LookupPresentation& presentation,
                    std::vector<Element> section_elements, const SurfaceContext& cx);

// The lines of the group of dictionaries without a result: "{title} · {message}" for each miss
// that has a message, in order.
std::vector<std::string> status_rows(const std::vector<const DictionarySectionView*>& misses);

// One dictionary's card; a null article is a pending result. The extra elements go, in order,
// into the card's last row.
Desc describe_dictionary_cards(std::string_view card_id, const ArticleView* article, CardMode mode,
                               std::array<Desc, 2> extra_elements, const SurfaceContext& cx);
Element render_dictionary_cards(std::string_view card_id, const ArticleView* article, CardMode mode,
                                std::array<Element, 2> extra_elements, const SurfaceContext& cx);

// The kit's loading spinner: the loader icon turning once every 0.8 s, in `color`. The widget
// keeps turning across renders.
Desc describe_spinner(const QColor& color, int size = 16);
Element make_spinner(const QColor& color, int size = 16);

// An interface icon (an embedded SVG such as "icons/phosphor/sparkle.svg") drawn in `color`;
// null when the asset is missing.
QIcon themed_icon(std::string_view path, const QColor& color);

}  // namespace glimmary::ui::lookup_surface
