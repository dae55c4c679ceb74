#include "ui/pages/home/home_page.hpp"

#include <velm-qt/velm_qt.hpp>

#include <QBoxLayout>
#include <QPushButton>
#include <QScrollArea>

#include <fmt/format.h>

#include <algorithm>

namespace glimmary::ui::home_page {

namespace {

using Action = main_window::AccountPresentation::Action;

struct AccountButton {
  std::string_view id;
  std::string_view label;
  std::string_view name;
};

AccountButton account_button(Action action) {
  switch (action) {
    case Action::SignIn:
      return {"home-sign-in", "Sign in", "Sign in to Glimmary"};
    case Action::SignInAgain:
      return {"home-sign-in-retry", "Try Again", "Try signing in again"};
    case Action::RetryAccountCheck:
      return {"home-account-retry", "Retry", "Retry Glimmary account check"};
  }
  return {"home-sign-in", "Sign in", "Sign in to Glimmary"};
}

// A text that assistive technology reads as a group labelled with the text itself.
std::unique_ptr<TextNode> labelled_text(std::string_view id, std::string_view value,
                                        const TextStyle& style) {
  return text(value, style, id, value);
}

}  // namespace

std::vector<history::filter::HistoryEntryRow> recent_rows(
    const std::vector<history::store::HistoryEntry>& entries, util::rfc3339::UtcTime now) {
  std::vector<history::filter::HistoryEntryRow> rows;
  const std::size_t n = std::min(entries.size(), kRecentLimit);
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back(history::filter::entry_row(entries[i], now));
  return rows;
}

Element hero(std::string_view id, const settings::LookupHotkey& hotkey,
             const std::optional<std::string>& shortcut_error, Element change_shortcut,
             Element account) {
  auto box = card(id, "Lookup and AI Context");
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto top = column();
  top->gap(rem(0.5)).padding(rem(1), rem(1), rem(1), rem(1));
  top->add(text("Look up any word", {.weight = 600}));
  auto line = row();
  line->gap(rem(0.75));
  auto gesture = row();
  gesture->gap(rem(0.5));
  gesture->add(text(shortcut_error ? "Shortcut unavailable" : "Point at a word and press",
                    muted({.max_lines = 1})));
  gesture->add(shortcut_keycaps(id, hotkey));
  line->add(std::move(gesture), 0, Qt::AlignVCenter);
  line->add_stretch();
  if (change_shortcut) line->add(std::move(change_shortcut), 0, Qt::AlignVCenter);
  top->add(std::move(line));
  if (shortcut_error) {
    TextStyle warning{.color = theme_color("warning.background")};
    // The warning background is the theme's warning colour; its foreground is for text on it.
    auto error = text(*shortcut_error, warning, fmt::format("{}-shortcut-error", id),
                      fmt::format("Shortcut unavailable: {}", *shortcut_error));
    error->setWordWrap(true);
    top->add(std::move(error));
  }
  box->add(std::move(top));

  auto bottom = column();
  bottom->border(theme_color("border"), kTop);
  if (account) bottom->add(std::move(account));
  box->add(std::move(bottom));
  return box;
}

Element summary_line(std::string_view id, const Summary& summary, Element action) {
  const std::string details = fmt::format("{}", fmt::join(summary.details, " \u00B7 "));
  auto line = row(id, fmt::format("{}: {}", summary.title, details));
  line->gap(rem(0.75)).padding(rem(1), rem(0.75), rem(1), rem(0.75));
  auto texts = row();
  texts->gap(rem(0.5));
  texts->setMinimumWidth(rem(12));
  texts->add(text(summary.title, {.weight = 500}));
  TextStyle detail_style{.line_height = 1.35};
  detail_style.color =
      summary.warning ? theme_color("warning.background") : theme_color("muted.foreground");
  auto detail = text(details, detail_style);
  detail->setWordWrap(true);
  texts->add(std::move(detail), 1);
  line->add(std::move(texts), 1, Qt::AlignVCenter);
  if (action) line->add(std::move(action), 0, Qt::AlignVCenter);
  return line;
}

Element recent_word_row(std::string_view id, std::string_view word, std::string_view result,
                        std::string_view language_pair, std::string_view recency) {
  auto line = row(id, fmt::format("{}: {}; {}; {}", word, result, language_pair, recency));
  line->border(theme_color("border"), kTop);
  line->gap(len(16)).padding(len(16), len(12), len(16), len(12));
  line->min_height(len(64));
  auto names = column();
  names->gap(len(4));
  names->setMinimumWidth(0);
  names->add(labelled_text(fmt::format("{}-word", id), word, {.weight = 600, .elide = true}));
  names->add(
      labelled_text(fmt::format("{}-language-pair", id), language_pair, muted({.elide = true})));
  line->add(std::move(names), 1, Qt::AlignVCenter);
  line->add(labelled_text(fmt::format("{}-result", id), result, {.elide = true}), 1,
            Qt::AlignVCenter);
  auto when =
      labelled_text(fmt::format("{}-recency", id), recency,
                    muted({.max_lines = 1, .alignment = Qt::AlignRight | Qt::AlignVCenter}));
  when->setFixedWidth(len(96));
  line->add(std::move(when), 0, Qt::AlignVCenter);
  return line;
}

Element recent_words_empty_state() {
  auto mark = icon(AppIcon::ClockCounterClockwise);
  mark->set_size(len(16)).set_color(theme_color("muted.foreground"));
  auto state = empty_state("home-recent-words-empty-state", "No recent words yet", std::move(mark),
                           "No recent words yet", "Look up a word and it will appear here.");
  state->border(theme_color("border"), kTop);
  return state;
}

Element render(const HomePageModel& model, const HomePageActions& actions) {
  auto page = section_header("home-panel", "Home", "", 900);
  page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  Element account_action;
  if (model.account_action) {
    const auto shown = account_button(*model.account_action);
    auto b = button(shown.id, shown.label, shown.name, {}, "outline");
    b->on_click([on = actions.account_action, action = *model.account_action] {
      if (on) on(action);
    });
    account_action = std::move(b);
  }
  auto account = summary_line("home-account", model.account, std::move(account_action));

  auto change = button("home-change-shortcut", "Change\u2026", "Change lookup shortcut");
  change->on_click([on = actions.change_shortcut] {
    if (on) on();
  });
  page->add(hero("home-summary", model.hotkey, model.shortcut_error, std::move(change),
                 std::move(account)));

  auto recent = column("home-recent-words", "Recent Words");
  recent->setMaximumWidth(len(900));
  auto header = row("home-recent-words-header", "Recent Words");
  header->setFixedHeight(len(44));
  header->add(caption_label("Recent Words"), 0, Qt::AlignVCenter);
  header->add_stretch();
  if (!model.recent.empty()) {
    auto see_all = button("home-recent-words-see-all", "See all", {}, {}, "ghost");
    see_all->on_click([on = actions.see_all] {
      if (on) on();
    });
    header->add(std::move(see_all), 0, Qt::AlignVCenter);
  }
  recent->add(std::move(header));

  auto list = card("home-recent-words-list", "Recent Words");
  list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  list->setMaximumHeight(QWIDGETSIZE_MAX);
  // At most kRecentLimit rows: a plain scroll area, not a virtual list.
  auto scroll = view::custom("recent-words-scroll", [] {
    auto* area = new QScrollArea();
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: "
        "transparent; }"));
    velm_qt::set_element(*area->viewport(), "home-recent-words-scroll-viewport",
                         "Recent Words scroll viewport");
    return area;
  });
  scroll->set_element("home-recent-words-scroll-area", "Recent Words scroll area");
  auto rows = column("home-recent-words-rows", "Recent Words rows");
  if (model.history_loading) {
    rows->add(text("Loading history\u2026", muted(), "home-history-loading"));
  } else if (!model.recent.empty()) {
    for (const auto& entry : model.recent) {
      const std::string id = fmt::format("home-recent-word-{}", entry.entry_id);
      auto item =
          clickable(Qt::Vertical, id, fmt::format("Show history for {}", entry.term),
                    [on = actions.show_history_for, term = entry.term, id = entry.entry_id] {
                      if (on) on(term, id);
                    });
      item->set_key(std::to_string(entry.entry_id));
      auto content = column(fmt::format("{}-content", id));
      content->add(
          recent_word_row(id, entry.term, entry.preview, entry.language_pair, entry.relative_time));
      item->add(std::move(content));
      rows->add(std::move(item));
    }
  } else {
    rows->add(recent_words_empty_state());
  }
  rows->add_stretch();
  scroll->add(std::move(rows));
  list->add(std::move(scroll), 1);
  recent->add(std::move(list), 1);
  page->add(std::move(recent), 1);
  return page;
}

}  // namespace glimmary::ui::home_page
