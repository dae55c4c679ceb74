// The History page's export: the save dialog, the export through the history
// service and the banner that tells how it went.

#include "ui/pages/history/history_page.hpp"

#include <gm-log/log.hpp>
#include <velm-qt/velm_qt.hpp>
#include <velm/channel.hpp>
#include <velm/task.hpp>

#include <QStringDecoder>

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace glimmary::ui::history_page {

namespace {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view text) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  (void)decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return !decoder.hasError();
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

}  // namespace

fs::path export_start_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !valid_utf8(home)) return {};
  return fs::path(home);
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
  const std::string destination =
      reply ? QString::fromStdString(reply->destination.string()).toStdString() : std::string();
  show_export_notice(export_notice(reply, destination), cx);
}

void HistoryPage::report_destination_error(std::string_view error, Cx& cx) {
  if (window_ == nullptr) return;
  show_export_notice(destination_error_notice(error), cx);
}

void HistoryPage::show_export_notice(Notice notice, Cx& cx) {
  // One banner tells how the last export went: a later export replaces it, never piles up.
  notices_.assign(1, std::move(notice));
  cx.notify();
}

}  // namespace glimmary::ui::history_page
