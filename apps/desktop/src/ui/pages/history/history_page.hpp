#pragma once

// The History tab's page entity: its filter inputs and shown list, its reactions to the history
// store and the window, and the export, delete and clear actions. What it shows is decided by
// history_page_model.hpp; history_page_view.hpp draws it.
//
//   auto page = history_page::HistoryPage::create(history_service, window, app);
//   app.update(page, [](HistoryPage& p, auto& cx) { p.set_search("word", cx); });

#include "history/filter.hpp"
#include "history/store_service.hpp"
#include "ui/kit/elements.hpp"
#include "ui/pages/history/history_page_model.hpp"
#include "util/rfc3339.hpp"

#include <velm/app.hpp>

#include <QWidget>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::history_page {

inline constexpr std::string_view kTarget = "glimmary_desktop::ui::history_page";
inline constexpr std::string_view kExportStopped = "History export stopped.";

using history::store::HistoryService;

// The clock the relative times and the date buckets are read against.
util::rfc3339::UtcTime utc_now();

// $HOME when set and valid UTF-8; otherwise empty, which leaves the folder to the dialog.
std::filesystem::path export_start_folder();

// The save dialog's answer: a path, nothing when cancelled, or the dialog's error text.
using SaveAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;
struct SaveRequest {
  std::filesystem::path start_folder;
  std::string suggested_name;
  std::string name_filter = {};  // the format's own files
  std::string extension = {};    // added to a chosen name that has none
};
// The platform's save dialog, replaceable as an App global (tests answer it themselves); the
// answer is given once, later, on the main thread.
struct SaveDialogService {
  std::function<void(QWidget* parent, SaveRequest request,
                     std::move_only_function<void(SaveAnswer)> answer)>
      show;
};

class HistoryPage {
 public:
  using Cx = velm::Context<HistoryPage>;

  // Builds the page over the service and installs its reactions; `window` is where the page's
  // save dialog and notifications go.
  static velm::Entity<HistoryPage> create(velm::Entity<HistoryService> service, QWidget* window,
                                          velm::App& app);

  HistoryFilter current_filter() const;
  void refresh_list(Cx& cx);
  void refresh_filter_options(Cx& cx);
  void set_period(HistoryPeriod period, Cx& cx);
  void set_search(std::string text, Cx& cx);
  // Period All, `search` in the search input and both selects on their "All" option; the caller
  // refreshes the list.
  void reset_filters(std::string search, Cx& cx);
  // The search input takes the keyboard focus when the page is next drawn.
  void focus_search(Cx& cx);
  void choose_source(std::optional<std::size_t> index, Cx& cx);
  void choose_language(std::optional<std::size_t> index, Cx& cx);
  void select_row(std::optional<RowPosition> position, Cx& cx);
  // The detail of the row at `position` in the side sheet; nothing when the position is not in
  // the shown list any more.
  void open_detail(RowPosition position, Cx& cx);
  // Selects the entry's row and opens its detail; closes the detail when the shown list does not
  // hold the entry.
  void show_entry(std::uint64_t entry_id, Cx& cx);
  void close_detail(Cx& cx);
  // Queues the shown entry's deletion and closes the sheet at once.
  void delete_entry(Cx& cx);
  void toggle_dictionary(std::size_t card, HistoryDictionaryDetailView::Expansion kind, Cx& cx);

  void prompt_export_destination(HistoryExportFormat format, Cx& cx);
  velm::Receiver<HistoryExportResult> start_export(const std::filesystem::path& path,
                                                   HistoryExportFormat format, Cx& cx);
  void finish_export(HistoryExportResult reply, Cx& cx);
  void report_destination_error(std::string_view error, Cx& cx);
  void clear_history(Cx& cx);
  void dismiss_notice(std::size_t index, Cx& cx);
  // Shows the outcome of an export in the page's one banner, replacing the one before.
  void show_export_notice(Notice notice, Cx& cx);

  const velm::Entity<HistoryService>& service() const { return service_; }
  const std::string& search() const { return search_; }
  HistoryPeriod period() const { return period_; }
  const SelectState& source_select() const { return source_select_; }
  const SelectState& language_select() const { return language_select_; }
  const std::shared_ptr<const FilteredHistory>& history() const { return history_; }
  const std::optional<RowPosition>& selected() const { return selected_; }
  const std::vector<Notice>& notices() const { return notices_; }
  const std::optional<std::uint64_t>& detail_entry() const { return detail_entry_; }
  const HistoryDictionaryDetailView& dictionary_view() const { return dictionary_view_; }
  QWidget* window() const { return window_; }
  const FocusRequest& search_focus() const { return search_focus_; }

 private:
  HistoryPage(velm::Entity<HistoryService> service, QWidget* window);

  velm::Entity<HistoryService> service_;
  QWidget* window_;
  std::string search_;
  HistoryPeriod period_ = HistoryPeriod::All;
  SelectState source_select_;
  SelectState language_select_;
  std::vector<std::string> known_sources_;
  std::vector<std::string> known_languages_;
  std::shared_ptr<const FilteredHistory> history_;
  std::optional<RowPosition> selected_;
  std::vector<Notice> notices_;
  std::optional<std::uint64_t> detail_entry_;
  HistoryDictionaryDetailView dictionary_view_;
  FocusRequest search_focus_;
  std::vector<velm::Subscription> reactions_;
};

// The reply receiver of an export request: the busy failure at once when the service is busy or
// loading, else the Export operation queued with the sending end.
velm::Receiver<HistoryExportResult> request_export(HistoryService& service,
                                                   const std::filesystem::path& path,
                                                   HistoryExportFormat format,
                                                   velm::Context<HistoryService>& cx);

}  // namespace glimmary::ui::history_page
