// The History page's body: the header with its export and clear actions, the export banners, the
// search and filters, the error card and the card that holds the entry list or its empty state.

#include "ui/pages/history/history_page_view_internal.hpp"

#include "ui/kit/app_icon.hpp"

#include <velm-qt/velm_qt.hpp>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <fmt/format.h>

namespace glimmary::ui::history_page {

namespace {

using parts::update_page;

constexpr HistoryExportFormat kFormats[] = {HistoryExportFormat::Csv, HistoryExportFormat::Json,
                                            HistoryExportFormat::Anki};
constexpr HistoryPeriod kPeriods[] = {HistoryPeriod::All, HistoryPeriod::Today,
                                      HistoryPeriod::ThisWeek};

std::string_view period_id(HistoryPeriod period) {
  switch (period) {
    case HistoryPeriod::All:
      return "history-period-all";
    case HistoryPeriod::Today:
      return "history-period-today";
    case HistoryPeriod::ThisWeek:
      return "history-period-this-week";
  }
  return "history-period-all";
}

Element select_box(std::string_view id, std::string_view placeholder, std::string_view label,
                   const SelectState& state) {
  std::vector<QString> options;
  for (const auto& option : state.options) options.push_back(qstr(option.label));
  auto box =
      combo_box(id, label, std::move(options), state.chosen ? static_cast<int>(*state.chosen) : -1);
  box->setPlaceholderText(qstr(placeholder));
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return box;
}

Element notices_element(const std::vector<Notice>& notices, velm::App& app,
                        const velm::WeakEntity<HistoryPage>& page) {
  auto list = column("history-notifications", "Notifications");
  list->gap(len(8));
  for (std::size_t i = 0; i < notices.size(); ++i) {
    const Notice& notice = notices[i];
    list->add(notice_banner(fmt::format("history-notification-{}", i), notice.text,
                            notice.kind == Notice::Kind::Success, [&app, page, i] {
                              update_page(app, page, [i](HistoryPage& p, HistoryPage::Cx& cx) {
                                p.dismiss_notice(i, cx);
                              });
                            }));
  }
  return list;
}

}  // namespace

namespace parts {

Element render_page(const HistoryPage& page, const FilteredHistory& shown,
                    const HistoryPageModel& model, velm::App& app,
                    const velm::WeakEntity<HistoryPage>& weak) {
  // Header actions.
  auto actions = row("history-header-actions", "History actions");
  actions->gap(len(8));
  auto export_button =
      button("export-history", "Export all", "Export history", icon_path(AppIcon::Copy));
  export_button->setEnabled(!model.actions_disabled);
  std::vector<std::pair<std::string, std::function<void()>>> menu;
  for (const HistoryExportFormat format : kFormats) {
    menu.emplace_back(export_menu_label(format), [&app, weak, format] {
      update_page(app, weak, [format](HistoryPage& p, HistoryPage::Cx& cx) {
        p.prompt_export_destination(format, cx);
      });
    });
  }
  export_button->menu(std::move(menu));
  actions->add(std::move(export_button));
  auto clear = button("clear-history", "Clear all", "Clear history", {}, "danger");
  clear->setEnabled(!model.clear_disabled);
  clear->on_click([&app, weak] {
    update_page(app, weak, [](HistoryPage& p, HistoryPage::Cx& cx) { p.clear_history(cx); });
  });
  actions->add(std::move(clear));

  // A history that could only be opened for reading says so where the page says what it holds.
  const std::string description =
      app.read(page.service()).read_only()
          ? fmt::format("Saved lookups with screenshots. {}", history::store::kHistoryReadOnly)
          : std::string("Saved lookups with screenshots.");
  auto column_box = page_header("history-panel", "History", description, std::move(actions));
  column_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  column_box->setMinimumHeight(0);

  if (!page.notices().empty()) column_box->add(notices_element(page.notices(), app, weak));

  // Filters.
  auto filters = column("history-filters", "History filters");
  filters->gap(len(12));
  filters->setMaximumWidth(len(900));
  auto search = column("history-search", "History search");
  auto input = line_edit("history-search-input", "Search history");
  input->setPlaceholderText(QStringLiteral("Search words, translations, sources..."));
  input->setText(QString::fromStdString(page.search()));
  request_focus(*input, page.search_focus());
  input->on_text_edited([&app, weak](const QString& value) {
    update_page(app, weak, [value](HistoryPage& p, HistoryPage::Cx& cx) {
      p.set_search(value.toStdString(), cx);
    });
  });
  search->add(std::move(input));
  filters->add(std::move(search));

  auto controls = row("history-filter-controls");
  controls->gap(len(12));
  // Beside the open detail sheet the page is too narrow for one line: the selects go under the
  // chips, so neither is cut.
  const bool narrow = page.detail_entry().has_value();
  controls->direction(narrow ? Qt::Vertical : Qt::Horizontal);
  auto selects = row("history-filter-selects");
  selects->gap(len(12));
  auto chips = row("history-period-chips", "History period");
  for (const HistoryPeriod period : kPeriods) {
    const std::string_view label = history::filter::period_label(period);
    // The selected chip is drawn in the primary style: the theme has no checked button look.
    const bool selected = period == page.period();
    auto chip = button(period_id(period), label, fmt::format("History period: {}", label), {},
                       selected ? "primary" : "");
    chip->setCheckable(true);
    // A chip never shrinks below its label.
    chip->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    chip->setChecked(selected);
    chip->on_click([&app, weak, period] {
      update_page(app, weak,
                  [period](HistoryPage& p, HistoryPage::Cx& cx) { p.set_period(period, cx); });
    });
    chips->add(std::move(chip));
  }
  controls->add(std::move(chips), 0, narrow ? Qt::AlignLeft : Qt::AlignTop);
  const auto add_select = [&](std::string_view id, std::string_view placeholder,
                              std::string_view label, const SelectState& state, bool source) {
    auto holder = row();
    holder->setFixedWidth(len(180));
    auto box = select_box(id, placeholder, label, state);
    box->on_activated([&app, weak, source](int index) {
      update_page(app, weak, [index, source](HistoryPage& p, HistoryPage::Cx& cx) {
        const auto chosen =
            index < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(index));
        if (source) {
          p.choose_source(chosen, cx);
        } else {
          p.choose_language(chosen, cx);
        }
      });
    });
    holder->add(std::move(box), 1);
    selects->add(std::move(holder), 0, Qt::AlignTop);
  };
  add_select("history-source-select", kAllSources, "History source", page.source_select(), true);
  add_select("history-language-select", kAllLanguages, "History language", page.language_select(),
             false);
  controls->add(std::move(selects), 0, narrow ? Qt::AlignLeft : Qt::AlignTop);
  controls->add_stretch();
  filters->add(std::move(controls));
  column_box->add(std::move(filters));

  // Error card.
  if (shown.error) {
    auto card_box = card("history-error-group", "History error");
    auto line = row("history-error-row", fmt::format("{}: {}", "History error", *shown.error));
    line->gap(rem(1)).padding(rem(1), rem(0.75), rem(1), rem(0.75));
    line->min_height(len(64));
    line->setMinimumWidth(0);
    auto left = column();
    left->gap(rem(0.25));
    left->setMinimumWidth(0);
    left->add(text("History error", {.weight = 500, .max_lines = 1, .elide = true}));
    left->add(text("The app keeps running, but durable history needs attention.",
                   muted({.line_height = 1.35, .max_lines = 2})));
    line->add(std::move(left), 1, Qt::AlignVCenter);
    line->add(
        text(*shown.error,
             {.line_height = 1.35, .elide = true, .alignment = Qt::AlignRight | Qt::AlignVCenter},
             "history-error-text"),
        1, Qt::AlignVCenter);
    card_box->add(std::move(line));
    column_box->add(std::move(card_box));
  }

  // Entries.
  auto entries = card("history-entries-group", "History entries");
  entries->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  entries->setMinimumHeight(0);
  auto viewport = column("history-entries-scroll-viewport", "History entries");
  viewport->setMinimumHeight(0);
  if (!shown.buckets.empty()) {
    viewport->add(entry_list(page, app, weak), 1);
  } else {
    const EmptyStateTexts& texts = model.empty;
    auto mark = icon(AppIcon::ClockCounterClockwise);
    mark->set_size(len(16)).set_color(theme_color("muted.foreground"));
    viewport->add(empty_state("history-empty-state", texts.title, std::move(mark), texts.title,
                              texts.detail));
    viewport->add_stretch();
  }
  entries->add(std::move(viewport), 1);
  column_box->add(std::move(entries), 1);
  return column_box;
}

}  // namespace parts

}  // namespace glimmary::ui::history_page
