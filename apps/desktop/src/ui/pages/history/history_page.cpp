#include "ui/pages/history/history_page.hpp"

#include <gm-log/log.hpp>

#include <QEvent>

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace glimmary::ui::history_page {

util::rfc3339::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

using Expansion = HistoryDictionaryDetailView::Expansion;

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

}  // namespace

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
  return filter_of(period_, search_, source_select_, language_select_);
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
  selected_ = valid_selection(*history_, position);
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

}  // namespace glimmary::ui::history_page
