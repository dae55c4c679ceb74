#include "ui/pages/history/history_page_view.hpp"

#include "ui/kit/app_icon.hpp"
#include "ui/lookup_windows/lookup_surface.hpp"
#include "ui/pages/history/history_entry_detail.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>
#include <velm/channel.hpp>
#include <velm/task.hpp>

#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStringDecoder>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace glimmary::ui::history_page {

namespace {

namespace fs = std::filesystem;
using history::filter::HistoryEntryRow;

constexpr HistoryExportFormat kFormats[] = {HistoryExportFormat::Csv, HistoryExportFormat::Json,
                                            HistoryExportFormat::Anki};
constexpr HistoryPeriod kPeriods[] = {HistoryPeriod::All, HistoryPeriod::Today,
                                      HistoryPeriod::ThisWeek};

util::rfc3339::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool valid_utf8(std::string_view text) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  (void)decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return !decoder.hasError();
}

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

void log_export(gm_log::Level level, std::string_view message, HistoryExportFormat format,
                std::string_view extra_key, std::string extra_value) {
  gm_log::log(level, kTarget, message,
              {{"operation", "history_export"},
               {"format", std::string(history::store::export_format_label(format))},
               {std::string(extra_key), std::move(extra_value)}});
}

// The platform dialog: Qt's save dialog, which cannot fail, so its answer is a path or nothing.
void show_qt_save_dialog(QWidget* parent, SaveRequest request,
                         std::move_only_function<void(SaveAnswer)> answer) {
  velm_qt::FileDialog dialog{.mode = velm_qt::FileDialog::Mode::SaveFile,
                             .title = "Export history",
                             .name_filter = request.name_filter,
                             .directory = (request.start_folder / request.suggested_name).string(),
                             .default_suffix = request.extension};
  velm_qt::show_file_dialog(parent, dialog,
                            [answer = std::move(answer)](std::optional<std::string> path) mutable {
                              if (path) {
                                answer(std::optional<fs::path>(*path));
                              } else {
                                answer(std::optional<fs::path>());
                              }
                            });
}

velm::Future<void> handle_export_destination(HistoryExportFormat format,
                                             velm::WeakEntity<HistoryPage> page,
                                             velm::Receiver<SaveAnswer> answers, velm::App& app) {
  auto answer = co_await answers.recv();
  if (!answer) co_return;
  if (!answer->has_value()) {
    log_export(gm_log::Level::Error, "History export save dialog failed", format, "error",
               answer->error());
    if (auto strong = page.upgrade()) {
      app.update(*strong, [&](HistoryPage& p, HistoryPage::Cx& cx) {
        p.report_destination_error(answer->error(), cx);
      });
    }
    co_return;
  }
  if (!answer->value()) {
    log_export(gm_log::Level::Info, "History export cancelled at the save dialog", format,
               "user_event", "Export cancelled.");
    co_return;
  }
  const fs::path path = *answer->value();
  auto strong = page.upgrade();
  if (!strong) co_return;
  auto reply = app.update(*strong, [&](HistoryPage& p, HistoryPage::Cx& cx) {
    return p.start_export(path, format, cx);
  });
  strong.reset();
  auto result = co_await reply.recv();
  HistoryExportResult outcome =
      result ? std::move(*result)
             : HistoryExportResult(std::unexpected(std::string(kExportStopped)));
  if (auto again = page.upgrade()) {
    app.update(*again, [&](HistoryPage& p, HistoryPage::Cx& cx) {
      p.finish_export(std::move(outcome), cx);
    });
  }
}

// Refreshes the list each time the window becomes the active one, so relative times and date
// headings follow the clock.
class ActivationRefresh final : public QObject {
 public:
  ActivationRefresh(QWidget& window, velm::App& app, velm::WeakEntity<HistoryPage> page)
      : QObject(&window), app_(app), page_(std::move(page)) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::WindowActivate) return false;
    if (auto page = page_.upgrade()) {
      app_.update(*page, [](HistoryPage& p, HistoryPage::Cx& cx) { p.refresh_list(cx); });
    }
    return false;
  }

 private:
  velm::App& app_;
  velm::WeakEntity<HistoryPage> page_;
};

template <class F>
void update_page(velm::App& app, const velm::WeakEntity<HistoryPage>& page, F&& f) {
  if (auto strong = page.upgrade()) app.update(*strong, std::forward<F>(f));
}

// Rebuilds a select's options, choosing again the option whose key was chosen.
void rebuild_select(SelectState& select, std::string_view all_label,
                    std::span<const std::string> values) {
  std::optional<std::string> remembered;
  if (const auto* chosen = select.chosen_option()) remembered = chosen->key;
  select.options = filter_options_with_all(all_label, values);
  select.chosen = remembered ? option_with_key(select.options, *remembered) : std::nullopt;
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

// The bucket heading's text.
TextStyle heading_style() {
  return muted({.size_px = 12, .weight = 600, .line_height = 1.1, .elide = true});
}

// The list's rows have fixed heights, so the virtual list places them without laying them out;
// a heading is its padding and one line of its text, at least 32 px.
int kBucketHeight() {
  return std::max(len(32), len(16) + text_line_height(heading_style()));
}
int kEntryHeight() {
  return len(80);
}

Element bucket_header(std::size_t index, std::string_view label) {
  auto header =
      row(fmt::format("history-bucket-{}", index), fmt::format("History bucket {}", label));
  header->padding(len(16), len(8), len(16), len(8));
  header->setFixedHeight(kBucketHeight());
  header->add(text(bucket_heading(label), heading_style()), 1);
  return header;
}

Element entry_row_element(RowPosition position, const HistoryEntryRow& entry, bool selected,
                          std::function<void()> on_click) {
  auto item =
      clickable(Qt::Horizontal, fmt::format("list-item-{}-{}", position.bucket, position.row),
                fmt::format("History entry {}", entry.term), std::move(on_click));
  item->setFixedHeight(kEntryHeight());
  item->setProperty("selected", selected);
  if (selected) item->background(theme_color("accent.background"));
  auto holder = row(fmt::format("history-entry-{}", entry.entry_id));
  auto inner = row();
  inner->gap(len(12)).padding(len(12), len(8), len(12), len(8));
  inner->setMinimumWidth(0);

  auto thumb = row(fmt::format("history-entry-thumbnail-{}", entry.entry_id),
                   fmt::format("History thumbnail {}", entry.term));
  thumb->setFixedSize(len(112), len(64));
  thumb->radius(theme_radius()).background(theme_color("muted.background"));
  thumb->add(image(entry.thumbnail_path, QSize(len(112), len(64))));
  inner->add(std::move(thumb), 0, Qt::AlignVCenter);

  auto result = column(fmt::format("history-entry-result-{}", entry.entry_id),
                       fmt::format("History result {}: {}", entry.term, entry.preview));
  result->gap(len(4));
  result->setMinimumWidth(0);
  auto first = row();
  first->gap(len(8));
  first->add(text(entry.term, {.weight = 500, .elide = true}), 1);
  first->add(text(entry.relative_time, muted({.size_px = 14 * 0.875, .max_lines = 1})));
  result->add(std::move(first));
  result->add(text(entry.preview, muted({.elide = true})));
  auto last = row();
  last->gap(len(8));
  last->add(text(entry.source_label, muted({.size_px = 14 * 0.875, .elide = true})), 1);
  last->add(text(entry.language_pair, muted({.size_px = 14 * 0.875, .max_lines = 1})));
  result->add(std::move(last));
  inner->add(std::move(result), 1, Qt::AlignVCenter);

  holder->add(std::move(inner), 1);
  item->add(std::move(holder), 1);
  return item;
}

// The shown buckets as one list: a heading row before each bucket's entries.
struct ListItem {
  std::size_t bucket;
  std::optional<std::size_t> row;  // none: the bucket's heading
};

Element entry_list(const HistoryPage& page, velm::App& app,
                   const velm::WeakEntity<HistoryPage>& weak) {
  auto items = std::make_shared<std::vector<ListItem>>();
  std::optional<std::size_t> selected;
  const std::shared_ptr<const FilteredHistory> shown = page.history();
  for (std::size_t b = 0; b < shown->buckets.size(); ++b) {
    items->push_back({b, std::nullopt});
    for (std::size_t r = 0; r < shown->buckets[b].rows.size(); ++r) {
      if (page.selected() == RowPosition{b, r}) selected = items->size();
      items->push_back({b, r});
    }
  }
  const std::optional<RowPosition> chosen = page.selected();
  view::ListModel model;
  model.count = items->size();
  model.height = [items](std::size_t i) {
    return (*items)[i].row ? kEntryHeight() : kBucketHeight();
  };
  // Unique by construction: a heading by the first entry of its bucket (a label can head two
  // buckets), an entry by its id. Both stay when a new lookup comes in above them.
  model.key = [items, shown](std::size_t i) {
    const ListItem& item = (*items)[i];
    const auto& bucket = shown->buckets[item.bucket];
    if (!item.row) {
      return bucket.rows.empty() ? fmt::format("bucket-at-{}", item.bucket)
                                 : fmt::format("bucket-{}", bucket.rows.front().entry_id);
    }
    return fmt::format("entry-{}", bucket.rows[*item.row].entry_id);
  };
  // A new search or filter shows its results from the top.
  const HistoryFilter filter = page.current_filter();
  model.query = fmt::format("{}\x1f{}\x1f{}\x1f{}", static_cast<int>(filter.period), filter.search,
                            filter.source.value_or(""), filter.language.value_or(""));
  model.describe = [items, shown, chosen, &app, weak](std::size_t i) -> Element {
    const ListItem& item = (*items)[i];
    const auto& bucket = shown->buckets[item.bucket];
    if (!item.row) return bucket_header(item.bucket, bucket.label);
    const RowPosition position{item.bucket, *item.row};
    return entry_row_element(
        position, bucket.rows[*item.row], chosen == position, [&app, weak, position] {
          update_page(app, weak, [position](HistoryPage& p, HistoryPage::Cx& cx) {
            p.select_row(position, cx);
            p.open_detail(position, cx);
          });
        });
  };
  model.selected = selected;
  model.selectable = [items](std::size_t i) { return (*items)[i].row.has_value(); };
  model.on_select = [items, &app, weak](std::size_t i) {
    const RowPosition position{(*items)[i].bucket, *(*items)[i].row};
    update_page(app, weak,
                [position](HistoryPage& p, HistoryPage::Cx& cx) { p.select_row(position, cx); });
  };
  model.on_activate = [items, &app, weak](std::size_t i) {
    const RowPosition position{(*items)[i].bucket, *(*items)[i].row};
    update_page(app, weak,
                [position](HistoryPage& p, HistoryPage::Cx& cx) { p.open_detail(position, cx); });
  };
  return view::virtual_list("history-list", std::move(model));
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

Element render_page(const HistoryPage& page, const FilteredHistory& shown, bool no_filters,
                    bool actions_disabled, velm::App& app,
                    const velm::WeakEntity<HistoryPage>& weak) {
  // Header actions.
  auto actions = row("history-header-actions", "History actions");
  actions->gap(len(8));
  auto export_button =
      button("export-history", "Export all", "Export history", icon_path(AppIcon::Copy));
  export_button->setEnabled(!actions_disabled);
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
  clear->setEnabled(!actions_disabled);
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
    const auto texts = empty_state_texts(shown.total_count, no_filters);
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

// ASCII letters folded to one case; every other byte must match exactly.
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Element detail_ai_context(const HistoryEntryDetail& detail) {
  const auto& ai = *detail.ai_context;
  auto section = column("history-detail-ai-context", fmt::format("AI Context for {}", detail.term));
  section->gap(len(8));
  section->setMinimumWidth(0);
  section->add(caption_label("AI Context"));
  auto body = column();
  body->gap(len(8));
  body->setMinimumWidth(0);
  auto lines = column();
  lines->setMinimumWidth(0);
  bool any = false;
  if (ai.entry && !equal_ascii_folded(*ai.entry, detail.term)) {
    lines->add(text(*ai.entry, {.weight = 600, .line_height = 1.3}, "history-detail-ai-entry"));
    any = true;
  }
  if (ai.translation) {
    lines->add(text(*ai.translation, {.weight = 600, .line_height = 1.3},
                    "history-detail-ai-translation"));
    any = true;
  }
  if (!ai.alternatives.empty()) {
    lines->add(text(fmt::format("Also: {}", fmt::join(ai.alternatives, ", ")),
                    muted({.size_px = 14 * 0.875, .line_height = 1.35}),
                    "history-detail-ai-alternatives"));
    any = true;
  }
  if (any) body->add(std::move(lines));
  if (ai.explanation) {
    body->add(text(*ai.explanation, {.line_height = 1.4}, "history-detail-ai-explanation"));
  }
  section->add(std::move(body));
  return section;
}

using Expansion = HistoryDictionaryDetailView::Expansion;

lookup_surface::CardMode card_mode(Expansion expansion) {
  switch (expansion) {
    case Expansion::OtherMeanings:
      return lookup_surface::CardMode::Full;
    case Expansion::ExtraExamples:
      return lookup_surface::CardMode::Standard;
    case Expansion::None:
      break;
  }
  return lookup_surface::CardMode::Compact;
}

Element detail_dictionaries(const HistoryEntryDetail& detail,
                            const HistoryDictionaryDetailView& expansions, velm::App& app,
                            const velm::WeakEntity<HistoryPage>& weak) {
  auto container = column("history-detail-dictionary", "Offline dictionary answer");
  container->gap(len(12));
  container->setMinimumWidth(0);
  if (detail.ai_context) {
    container->padding(0, len(12), 0, 0);
    container->border(theme_color("border"), kTop);
  }
  container->add(caption_label("Dictionary"));
  const lookup_surface::SurfaceContext surface;
  for (std::size_t i = 0; i < detail.dictionary_items.size(); ++i) {
    const auto& article = detail.dictionary_items[i].senses;
    const Expansion mode = expansions.mode_of(i);
    bool other_meanings = !article.more_senses.empty();
    bool extra_examples = false;
    for (const auto& sense : article.senses) {
      other_meanings = other_meanings || !sense.extra_meanings.empty();
      extra_examples = extra_examples || sense.examples.size() >= 2;
    }
    const auto toggle = [&app, weak, i, mode](Expansion kind, std::string_view suffix,
                                              std::string_view label, std::string_view open_name,
                                              std::string_view closed_name) {
      const bool open = mode == kind;
      auto b = button(fmt::format("history-dictionary-{}-{}", i, suffix), label,
                      open ? open_name : closed_name,
                      open ? "icons/chevron-up.svg" : "icons/chevron-down.svg", "ghost");
      b->on_click([&app, weak, i, kind] {
        update_page(app, weak, [i, kind](HistoryPage& p, HistoryPage::Cx& cx) {
          p.toggle_dictionary(i, kind, cx);
        });
      });
      return Element(std::move(b));
    };
    auto wrapper = column(fmt::format("history-detail-dictionary-answer-{}", i));
    wrapper->setMinimumWidth(0);
    if (i > 0) {
      wrapper->padding(0, len(12), 0, 0);
      wrapper->border(theme_color("border"), kTop);
    }
    // The card's texts name their looks; the rules for them are carried by the card's parent.
    wrapper->setStyleSheet(lookup_surface::text_sheet(surface.theme));
    std::array<Element, 2> extras;
    if (other_meanings) {
      extras[0] = toggle(Expansion::OtherMeanings, "other-meanings", "More meanings",
                         "Hide other meanings", "Show other meanings");
    }
    if (extra_examples) {
      extras[1] = toggle(Expansion::ExtraExamples, "examples", "More examples",
                         "Hide extra examples", "Show more examples");
    }
    wrapper->add(lookup_surface::describe_dictionary_cards(fmt::format("history-detail-{}", i),
                                                           &article, card_mode(mode),
                                                           std::move(extras), surface));
    container->add(std::move(wrapper));
  }
  return container;
}

// The side sheet of one entry, drawn afresh from the service on every frame.
Element render_detail(const HistoryService& service, std::uint64_t entry_id,
                      const HistoryDictionaryDetailView& view, velm::App& app,
                      const velm::WeakEntity<HistoryPage>& weak) {
  auto sheet = column("history-detail-sheet", "History entry");
  // Closing the sheet gives the focus back to where it was when the sheet opened.
  sheet->restores_focus();
  sheet->setFixedWidth(len(380));
  sheet->padding(len(16)).gap(len(12));
  sheet->border(theme_color("border"), kLeft).background(theme_color("background"));
  auto header = row("history-detail-header");
  header->gap(len(8));
  auto close =
      icon_button("history-detail-close", "Close history details", icon_path(AppIcon::X), 28);
  close->on_click([&app, weak] {
    update_page(app, weak, [](HistoryPage& p, HistoryPage::Cx& cx) { p.close_detail(cx); });
  });

  const history::store::HistoryEntry* entry = nullptr;
  for (const auto& e : service.entries()) {
    if (e.id == entry_id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    header->add(text("History entry", {.weight = 600}, "history-detail-sheet-title"), 1);
    header->add(std::move(close), 0, Qt::AlignTop);
    sheet->add(std::move(header));
    auto missing = column("history-detail-missing");
    missing->padding(0, len(20), 0, len(20));
    missing->add(text("This entry is no longer stored.", muted()));
    sheet->add(std::move(missing));
    sheet->add_stretch();
    return sheet;
  }
  const auto detail = HistoryEntryDetail::from_entry(*entry, utc_now());

  auto title = column("history-detail-title");
  title->gap(len(8));
  title->setMinimumWidth(0);
  title->add(text(detail.term, {.weight = 600, .elide = true}, "history-detail-term"));
  const std::string source = detail.source_label.value_or("unknown app");
  auto context = column(
      "history-detail-context",
      fmt::format("Captured {}, {}, {}", detail.captured_label, source, detail.language_pair));
  context->gap(len(4));
  const TextStyle small = muted({.size_px = 14 * 0.875});
  auto capture_line = row("history-detail-capture-context");
  capture_line->gap(len(4));
  capture_line->add(text(detail.captured_label, small));
  if (detail.source_label) {
    capture_line->add(text("\u00B7", small));
    capture_line->add(text(*detail.source_label, small));
  }
  capture_line->add_stretch();
  context->add(std::move(capture_line));
  context->add(text(detail.language_pair, small));
  title->add(std::move(context));
  header->add(std::move(title), 1);
  header->add(std::move(close), 0, Qt::AlignTop);
  sheet->add(std::move(header));

  auto answer = column("history-detail-answer", fmt::format("History details {}", detail.term));
  answer->gap(len(12)).padding(0, len(12), 0, len(12));
  auto capture = bordered_box();
  capture->set_element("history-detail-capture", fmt::format("History screenshot {}", detail.term));
  capture->add(image(detail.capture_path, QSize(len(320), len(200))), 0, Qt::AlignCenter);
  answer->add(std::move(capture));
  if (detail.ai_context) answer->add(detail_ai_context(detail));
  if (!detail.dictionary_items.empty()) {
    answer->add(detail_dictionaries(detail, view, app, weak));
  }
  answer->add_stretch();
  auto scroll = view::scroll_area();
  // The sheet's own background shows through, in every theme.
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { "
                     "background: transparent; }"));
  scroll->add(std::move(answer));
  sheet->add(std::move(scroll), 1);

  auto footer = row("history-detail-actions");
  footer->padding(len(16), len(8), len(16), len(8));
  footer->border(theme_color("border"), kTop);
  footer->add_stretch();
  auto remove = button("history-detail-delete", "Delete entry",
                       fmt::format("Delete history details {}", detail.term), {}, "danger");
  remove->setEnabled(!service.loading() && !service.busy());
  remove->on_click([&app, weak] {
    update_page(app, weak, [](HistoryPage& p, HistoryPage::Cx& cx) { p.delete_entry(cx); });
  });
  footer->add(std::move(remove));
  sheet->add(std::move(footer));
  return sheet;
}

}  // namespace

std::string_view export_menu_label(HistoryExportFormat format) {
  switch (format) {
    case HistoryExportFormat::Csv:
      return "Export all as CSV";
    case HistoryExportFormat::Json:
      return "Export all as JSON";
    case HistoryExportFormat::Anki:
      return "Export all as Anki";
  }
  return "Export all as CSV";
}

std::string_view export_extension(HistoryExportFormat format) {
  switch (format) {
    case HistoryExportFormat::Csv:
      return "csv";
    case HistoryExportFormat::Json:
      return "json";
    case HistoryExportFormat::Anki:
      return "apkg";
  }
  return "csv";
}

std::string_view export_name_filter(HistoryExportFormat format) {
  switch (format) {
    case HistoryExportFormat::Csv:
      return "CSV files (*.csv)";
    case HistoryExportFormat::Json:
      return "JSON files (*.json)";
    case HistoryExportFormat::Anki:
      return "Anki packages (*.apkg)";
  }
  return "CSV files (*.csv)";
}

std::string suggested_export_name(HistoryExportFormat format) {
  return fmt::format("glimmary-history.{}", export_extension(format));
}

fs::path export_start_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !valid_utf8(home)) return {};
  return fs::path(home);
}

HistoryPage::HistoryPage(velm::Entity<HistoryService> service, QWidget* window)
    : service_(std::move(service)),
      window_(window),
      history_(std::make_shared<const FilteredHistory>()) {
  source_select_.options = filter_options_with_all(kAllSources, {});
  language_select_.options = filter_options_with_all(kAllLanguages, {});
}

velm::Entity<HistoryPage> HistoryPage::create(velm::Entity<HistoryService> service, QWidget* window,
                                              velm::App& app) {
  auto page = app.create<HistoryPage>([&](Cx& cx) {
    HistoryPage made(service, window);
    made.reactions_.push_back(cx.observe(service, [](HistoryPage& p, Cx& c) {
      p.refresh_filter_options(c);
      c.notify();
    }));
    return made;
  });
  if (window != nullptr) new ActivationRefresh(*window, app, page.downgrade());
  app.update(page, [](HistoryPage& p, Cx& cx) { p.refresh_filter_options(cx); });
  return page;
}

HistoryFilter HistoryPage::current_filter() const {
  return HistoryFilter{.period = period_,
                       .search = search_,
                       .source = chosen_key(source_select_.chosen_option()),
                       .language = chosen_key(language_select_.chosen_option())};
}

void HistoryPage::refresh_list(Cx& cx) {
  const auto& service = cx.app().read(service_);
  auto next = std::make_shared<const FilteredHistory>(
      history::filter::group_entries(service, current_filter(), utc_now()));
  selected_ = reselect(*history_, selected_, *next);
  history_ = std::move(next);
  cx.notify();
}

void HistoryPage::refresh_filter_options(Cx& cx) {
  const auto all =
      history::filter::group_entries(cx.app().read(service_), HistoryFilter{}, utc_now());
  if (all.sources != known_sources_ || all.languages != known_languages_) {
    known_sources_ = all.sources;
    known_languages_ = all.languages;
    rebuild_select(source_select_, kAllSources, known_sources_);
    rebuild_select(language_select_, kAllLanguages, known_languages_);
  }
  refresh_list(cx);
}

void HistoryPage::set_period(HistoryPeriod period, Cx& cx) {
  period_ = period;
  refresh_list(cx);
  const std::string label(history::filter::period_label(period));
  gm_log::info(kTarget, "History period filter changed",
               {{"operation", "history_filter"},
                {"period", label},
                {"user_event", fmt::format("History period filter: {}.", label)}});
  cx.notify();
}

void HistoryPage::set_search(std::string text, Cx& cx) {
  search_ = std::move(text);
  refresh_list(cx);
}

void HistoryPage::reset_filters(std::string search, Cx& cx) {
  period_ = HistoryPeriod::All;
  search_ = std::move(search);
  source_select_.chosen = option_with_key(source_select_.options, "");
  language_select_.chosen = option_with_key(language_select_.options, "");
  cx.notify();
}

void HistoryPage::focus_search(Cx& cx) {
  ++search_focus_.count;
  cx.notify();
}

void HistoryPage::choose_source(std::optional<std::size_t> index, Cx& cx) {
  source_select_.chosen = index;
  refresh_list(cx);
}

void HistoryPage::choose_language(std::optional<std::size_t> index, Cx& cx) {
  language_select_.chosen = index;
  refresh_list(cx);
}

void HistoryPage::select_row(std::optional<RowPosition> position, Cx& cx) {
  selected_ = position && entry_id_at(*history_, *position) ? position : std::nullopt;
  cx.notify();
}

void HistoryPage::open_detail(RowPosition position, Cx& cx) {
  const auto id = entry_id_at(*history_, position);
  if (!id) return;
  gm_log::info(kTarget, "History detail opened",
               {{"operation", "history_detail_open"},
                {"entry_id", *id},
                {"user_event", "Opened history entry details."}});
  detail_entry_ = *id;
  dictionary_view_ = {};
  cx.notify();
}

void HistoryPage::show_entry(std::uint64_t entry_id, Cx& cx) {
  const auto at = find_entry(*history_, entry_id);
  if (!at) {
    close_detail(cx);
    return;
  }
  select_row(*at, cx);
  open_detail(*at, cx);
}

void HistoryPage::close_detail(Cx& cx) {
  detail_entry_.reset();
  cx.notify();
}

void HistoryPage::delete_entry(Cx& cx) {
  if (!detail_entry_) return;
  const std::uint64_t id = *detail_entry_;
  cx.app().update(service_, [id](HistoryService& service, velm::Context<HistoryService>& c) {
    service.enqueue({history::store::HistoryOperation::Delete{id}}, c);
  });
  close_detail(cx);
}

void HistoryPage::toggle_dictionary(std::size_t card, HistoryDictionaryDetailView::Expansion kind,
                                    Cx& cx) {
  if (kind == Expansion::OtherMeanings) {
    dictionary_view_.toggle_other_meanings(card);
  } else if (kind == Expansion::ExtraExamples) {
    dictionary_view_.toggle_examples(card);
  }
  cx.notify();
}

void HistoryPage::prompt_export_destination(HistoryExportFormat format, Cx& cx) {
  SaveRequest request{export_start_folder(), suggested_export_name(format),
                      std::string(export_name_filter(format)),
                      std::string(export_extension(format))};
  auto [tx, rx] = velm::unbounded<SaveAnswer>();
  auto answer = [tx = std::move(tx)](SaveAnswer value) mutable { (void)tx.send(std::move(value)); };
  velm::App& app = cx.app();
  if (auto* custom = app.try_global<SaveDialogService>(); custom && custom->show) {
    custom->show(window_, std::move(request), std::move(answer));
  } else {
    show_qt_save_dialog(window_, std::move(request), std::move(answer));
  }
  log_export(gm_log::Level::Info, "History export destination prompt opened", format, "user_event",
             fmt::format("Choosing a {} export destination.",
                         history::store::export_format_label(format)));
  app.spawn([format, page = cx.weak_entity(), rx = std::move(rx), &app]() mutable {
       return handle_export_destination(format, std::move(page), std::move(rx), app);
     })
      .detach();
}

velm::Receiver<HistoryExportResult> HistoryPage::start_export(const fs::path& path,
                                                              HistoryExportFormat format, Cx& cx) {
  return cx.app().update(service_, [&](HistoryService& service, velm::Context<HistoryService>& c) {
    return request_export(service, path, format, c);
  });
}

velm::Receiver<HistoryExportResult> request_export(HistoryService& service, const fs::path& path,
                                                   HistoryExportFormat format,
                                                   velm::Context<HistoryService>& cx) {
  auto [tx, rx] = velm::unbounded<HistoryExportResult>();
  if (service.busy() || service.loading()) {
    (void)tx.send(std::unexpected(std::string(history::store::kHistoryBusy)));
    return std::move(rx);
  }
  service.enqueue({history::store::HistoryOperation::Export{path, format, std::move(tx)}}, cx);
  return std::move(rx);
}

void HistoryPage::finish_export(HistoryExportResult reply, Cx& cx) {
  if (window_ == nullptr) return;
  if (reply) {
    show_export_notice(
        {Notice::Kind::Success,
         fmt::format("Exported {} lookups to {}.", reply->count,
                     QString::fromStdString(reply->destination.string()).toStdString())},
        cx);
  } else {
    show_export_notice({Notice::Kind::Error, fmt::format("Export failed: {}", reply.error())}, cx);
  }
}

void HistoryPage::report_destination_error(std::string_view error, Cx& cx) {
  if (window_ == nullptr) return;
  show_export_notice(
      {Notice::Kind::Error, fmt::format("Could not choose an export destination: {}", error)}, cx);
}

void HistoryPage::show_export_notice(Notice notice, Cx& cx) {
  // One banner tells how the last export went: a later export replaces it, never piles up.
  notices_.assign(1, std::move(notice));
  cx.notify();
}

void HistoryPage::clear_history(Cx& cx) {
  cx.app().update(service_, [](HistoryService& service, velm::Context<HistoryService>& c) {
    service.enqueue({history::store::HistoryOperation::Clear{}}, c);
  });
}

void HistoryPage::dismiss_notice(std::size_t index, Cx& cx) {
  if (index >= notices_.size()) return;
  notices_.erase(notices_.begin() + static_cast<std::ptrdiff_t>(index));
  cx.notify();
}

Element render_loading(const velm::Entity<HistoryPage>& page, velm::App& app) {
  const HistoryPage& state = app.read(page);
  const HistoryService& service = app.read(state.service());
  if (service.loading()) {
    auto loading = column("history-loading", "Loading history");
    loading->add(text("Loading history\u2026"));
    return loading;
  }
  const HistoryFilter filter = state.current_filter();
  const FilteredHistory& shown = *state.history();
  const bool actions_disabled = shown.total_count == 0 || service.loading() || service.busy();
  auto drawn =
      render_page(state, shown, no_filters_active(filter), actions_disabled, app, page.downgrade());
  // The open detail sheet stands at the right of the page, over the rest of the tab. The row is
  // there with the sheet closed too, so that opening it keeps every widget of the page.
  auto with_sheet = row("history-page-with-detail");
  with_sheet->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  with_sheet->gap(len(16));
  with_sheet->add(std::move(drawn), 1);
  if (state.detail_entry()) {
    with_sheet->add(render_detail(service, *state.detail_entry(), state.dictionary_view(), app,
                                  page.downgrade()));
  }
  return with_sheet;
}

}  // namespace glimmary::ui::history_page
