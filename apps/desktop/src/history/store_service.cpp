/*
 * Runs history work one job at a time: the opening of the store first, then queued records,
 * clears, deletes and exports in order. process_queue starts a job on a background thread and
 * keeps its follow-up in task_; the follow-up hands the result to a finish method, which updates
 * state_, frees task_ and calls process_queue again. While task_ is set or the state is loading,
 * queued work waits. Background jobs get the database as a shared handle and don't touch state_;
 * the finish methods apply their results through app.update.
 */
#include "history/store_service.hpp"

#include "history/lifecycle_export.hpp"

#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace glimmary::history::store {
namespace {

constexpr std::string_view kLogTarget = "glimmary_desktop::history::store";

// The id is the current time in nanoseconds since 1970, so later records normally get larger ids.
// A clock set before 1970 would give a negative number, and the snapshot's own id is used instead.
std::int64_t candidate_entry_id(std::uint64_t snapshot_id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  if (ns >= 0) return static_cast<std::int64_t>(ns);
  return static_cast<std::int64_t>(snapshot_id);
}

// Deletes the row, then both image files, and returns the reloaded list. An id that isn't stored
// deletes nothing and still returns the current list.
OperationResult delete_entry(std::uint64_t id, HistoryDatabase& database) {
  // SQLite integers are signed: 9223372036854775807 is the largest id that fits, and one more
  // would turn negative in the cast below.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(
        HistoryError::invalid_entry("history id exceeds SQLite INTEGER range").display());
  const auto row_id = static_cast<std::int64_t>(id);
  auto filename = database.with_connection(
      [&](sqlite3* connection) { return HistoryDatabase::find_filename(connection, row_id); });
  if (!filename) return std::unexpected(filename.error().display());
  if (*filename) {
    // Both paths are built before anything is deleted, so a stored name that fails validation
    // leaves the row and its files in place.
    auto capture = capture_path(database.history_dir(), **filename);
    if (!capture) return std::unexpected(capture.error().display());
    auto thumbnail = thumbnail_path(database.history_dir(), **filename);
    if (!thumbnail) return std::unexpected(thumbnail.error().display());
    auto deleted =
        database.with_connection([&](sqlite3* connection) -> std::expected<void, HistoryError> {
          sqlite3_stmt* statement = nullptr;
          int rc = sqlite3_prepare_v2(connection, "DELETE FROM history_entries WHERE id = ?1", -1,
                                      &statement, nullptr);
          if (rc == SQLITE_OK) rc = sqlite3_bind_int64(statement, 1, row_id);
          if (rc == SQLITE_OK) rc = sqlite3_step(statement);
          sqlite3_finalize(statement);
          // A finished DELETE reports SQLITE_DONE, not SQLITE_OK, even when no row matched. The
          // message is read while the lock is still held, before another operation can replace it
          // on this connection.
          if (rc != SQLITE_DONE)
            return std::unexpected(HistoryError(SqliteError{rc, sqlite3_errmsg(connection)}));
          return {};
        });
    if (!deleted) return std::unexpected(deleted.error().display());
    // The files go after the row, so a failure here leaves files without a row rather than a row
    // without its images.
    if (auto removed = remove_file_if_present(*capture); !removed)
      return std::unexpected(removed.error().display());
    if (auto removed = remove_file_if_present(*thumbnail); !removed)
      return std::unexpected(removed.error().display());
  }
  // load_entries takes the connection lock itself, and the mutex isn't recursive, so this call
  // must stay outside with_connection.
  auto entries = database.load_entries();
  if (!entries) return std::unexpected(entries.error().display());
  return std::optional(std::move(*entries));
}

}  // namespace

std::string_view export_format_label(HistoryExportFormat format) {
  switch (format) {
    case HistoryExportFormat::Csv:
      return "CSV";
    case HistoryExportFormat::Json:
      return "JSON";
    case HistoryExportFormat::Anki:
      return "Anki";
  }
  return "CSV";
}

// Runs on the background thread. A returned list replaces the shown entries, nullopt leaves them
// as they are, and an error becomes the text of last_error.
OperationResult run_operation(HistoryOperation operation,
                              std::shared_ptr<HistoryDatabase> database) {
  velm::invariant(!std::holds_alternative<HistoryOperation::Record>(operation.value),
                  "records have their own worker");
  // Exports are handled before the general null check because their requester waits for a reply,
  // which must also come when there is no database.
  if (auto* exporting = std::get_if<HistoryOperation::Export>(&operation.value)) {
    HistoryExportResult result =
        database ? lifecycle::export_history(*database, exporting->format, exporting->destination)
                 : HistoryExportResult(std::unexpected(std::string(kStorageUnavailable)));
    // This job's share of the handle is given up before the reply goes out, so it no longer holds
    // the database when the requester continues.
    database.reset();
    (void)exporting->reply.send(result);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::nullopt;
  }
  if (!database) return std::unexpected(std::string(kStorageUnavailable));
  if (std::holds_alternative<HistoryOperation::Clear>(operation.value)) {
    if (auto cleared = database->clear_all(); !cleared)
      return std::unexpected(cleared.error().display());
    // An empty list, unlike nullopt, makes finish_operation empty the shown entries.
    return std::optional(std::vector<HistoryEntry>{});
  }
  // Delete is the one kind left here; std::get would throw for another.
  return delete_entry(std::get<HistoryOperation::Delete>(operation.value).id, *database);
}

HistoryState HistoryState::make(std::vector<HistoryEntry> entries, std::optional<std::string> error,
                                std::shared_ptr<HistoryDatabase> database) {
  HistoryState state;
  state.entries = std::move(entries);
  state.last_error = std::move(error);
  state.database = std::move(database);
  return state;
}

HistoryService::HistoryService(std::filesystem::path settings_path, bool sample_history)
    : state_(HistoryState::make({}, std::nullopt, nullptr)),
      pending_open_(std::pair(std::move(settings_path), sample_history)) {
  // Set from the start, so records arriving before the open has finished stay queued and enqueue
  // turns its operations away.
  state_.loading = true;
}

void HistoryService::open(Cx& cx) {
  if (!pending_open_) return;
  auto [settings_path, sample] = std::move(*pending_open_);
  // Emptying pending_open_ makes a second call return at once, so the store is opened once per
  // service.
  pending_open_.reset();
  // The open may wait for another process's lock; quitting ends that wait.
  velm::CancellationToken cancel;
  cx.app().on_quit([cancel](velm::App&) { cancel.cancel(); });
  auto job = cx.app().background_spawn([path = std::move(settings_path), sample, cancel] {
    return lifecycle::open_history_store(path, sample, cancel);
  });
  task_ = cx.spawn(
      [job = std::move(job)](velm::WeakEntity<HistoryService> self, velm::App& app) mutable {
        return open_task(std::move(self), std::move(job), app);
      });
}

// Queues a lookup for saving unless it is a debug preview, has no durable content or wasn't taken
// from an image capture. Unlike enqueue, it also accepts work while the store is loading or an
// operation is pending.
void HistoryService::record(lookup::model::LookupRun snapshot, Cx& cx) {
  if (snapshot.trigger == lookup::model::LookupTrigger::DebugPreview) return;
  if (!recording::has_durable_content(snapshot)) return;
  if (!std::holds_alternative<lookup::snapshot::ImageCapture>(snapshot.snapshot.capture)) return;
  operations_.push_back(
      {HistoryOperation::Record{std::make_unique<lookup::model::LookupRun>(std::move(snapshot))}});
  process_queue(cx);
}

// Takes one clear, delete or export at a time; a further one is dropped until finish_operation
// clears busy_. An accepted operation still waits behind records queued earlier.
void HistoryService::enqueue(HistoryOperation operation, Cx& cx) {
  if (state_.loading || busy_) return;
  busy_ = true;
  operations_.push_back(std::move(operation));
  process_queue(cx);
  cx.notify();
}

// Starts the next job that has work to do and returns; rejected records are passed over in the
// same loop. The finish method of the started job calls it again for the rest of the queue.
void HistoryService::process_queue(Cx& cx) {
  if (task_ || state_.loading) return;
  while (!operations_.empty()) {
    HistoryOperation operation = std::move(operations_.front());
    operations_.pop_front();
    if (auto* record = std::get_if<HistoryOperation::Record>(&operation.value)) {
      auto& run = *record->snapshot;
      const RecordKey key{run.snapshot.snapshot_id, run.retry_count};
      const std::int64_t candidate = candidate_entry_id(key.snapshot_id);
      // The key pairs snapshot and retry count: once snapshot 7 with retry 0 is saved, the same
      // pair is dropped, while 7 with retry 1 goes through.
      if (state_.records_saved.contains(key) || state_.records_in_flight.contains(key)) continue;
      if (!state_.database) {
        state_.last_error = std::string(kStorageUnavailable);
        gm_log::error(kLogTarget, "History record rejected",
                      {{"operation", "history_record"}, {"error", kStorageUnavailable}});
        cx.notify();
        continue;
      }
      if (state_.database->read_only()) {
        // Known to the user from the History page; every later lookup would fail the same way.
        gm_log::info(kLogTarget, "History record skipped",
                     {{"operation", "history_record"}, {"reason", "read_only"}});
        continue;
      }
      // A retry gets the id its snapshot was first given, as try_emplace ignores the new candidate
      // when the key exists. insert_entry can then replace the stored answer instead of adding a
      // second entry.
      const std::int64_t entry_id =
          state_.entry_ids.try_emplace(key.snapshot_id, candidate).first->second;
      state_.records_in_flight.insert(key);
      auto job = cx.app().background_spawn(
          [snapshot = std::move(record->snapshot), database = state_.database, entry_id]() mutable {
            return recording::record_job(std::move(snapshot), std::move(database),
                                         static_cast<std::uint64_t>(entry_id));
          });
      task_ = cx.spawn([job = std::move(job), key](velm::WeakEntity<HistoryService> self,
                                                   velm::App& app) mutable {
        return record_task(std::move(self), std::move(job), key, app);
      });
      return;
    }
    // The log texts are made now because the operation is moved into the job below.
    std::string code;
    std::string user_event;
    if (std::holds_alternative<HistoryOperation::Clear>(operation.value)) {
      code = "history_clear";
      user_event = "Cleared durable history.";
    } else if (const auto* remove = std::get_if<HistoryOperation::Delete>(&operation.value)) {
      code = "history_delete";
      user_event = fmt::format("Deleted history entry {}.", remove->id);
    } else {
      code = "history_export";
      user_event = fmt::format(
          "Exported history as {}.",
          export_format_label(std::get<HistoryOperation::Export>(operation.value).format));
    }
    // The database may be null here; run_operation answers that with kStorageUnavailable.
    auto job = cx.app().background_spawn(
        [operation = std::move(operation), database = state_.database]() mutable {
          return run_operation(std::move(operation), std::move(database));
        });
    task_ =
        cx.spawn([job = std::move(job), code = std::move(code), user_event = std::move(user_event)](
                     velm::WeakEntity<HistoryService> self, velm::App& app) mutable {
          return operation_task(std::move(self), std::move(job), std::move(code),
                                std::move(user_event), app);
        });
    return;
  }
}

void HistoryService::finish_open(lifecycle::HistoryOpenOutcome outcome, Cx& cx) {
  // The fresh state must be in place before process_queue runs, which does nothing while loading
  // is set.
  state_ = HistoryState::make(std::move(outcome.entries), std::move(outcome.error),
                              std::move(outcome.database));
  auto running = std::exchange(task_, std::nullopt);  // this may run inside that task
  process_queue(cx);
  cx.notify();
}

void HistoryService::finish_record(recording::RecordOutcome outcome, RecordKey key, Cx& cx) {
  // The key leaves the in-flight set whatever the outcome, and only a saved one enters
  // records_saved, so a failed record can be submitted again.
  state_.records_in_flight.erase(key);
  switch (outcome.kind) {
    case recording::RecordOutcome::Kind::Saved:
      state_.records_saved.insert(key);
      state_.entries = std::move(outcome.entries);
      state_.last_error.reset();
      gm_log::info(kLogTarget, "History record finished",
                   {{"operation", "history_record"},
                    {"snapshot_id", outcome.snapshot_id},
                    {"entry_count", state_.entries.size()}});
      break;
    case recording::RecordOutcome::Kind::Failed:
      // Logged before the next statement moves the text away.
      gm_log::error(kLogTarget, "History record failed",
                    {{"operation", "history_record"}, {"error", outcome.error}});
      state_.last_error = std::move(outcome.error);
      break;
    // A skipped record changes neither the entries nor the last error.
    case recording::RecordOutcome::Kind::Skipped:
      break;
  }
  // task_ has to be empty before process_queue, which would otherwise return at once and leave the
  // queue waiting.
  auto running = std::exchange(task_, std::nullopt);
  process_queue(cx);
  cx.notify();
}

void HistoryService::finish_operation(OperationResult result, std::string_view code,
                                      std::string user_event, Cx& cx) {
  if (!result) {
    gm_log::error(kLogTarget, "History operation failed",
                  {{"operation", code},
                   {"error", result.error()},
                   {"user_event", fmt::format("History operation failed: {}", result.error())}});
    state_.last_error = std::move(result.error());
  } else {
    gm_log::info(kLogTarget, "History operation finished",
                 {{"operation", code}, {"user_event", user_event}});
    // An export carries no list, so the entries stay; a clear or delete brings the new one.
    // Success also removes an earlier error.
    if (*result) state_.entries = std::move(**result);
    state_.last_error.reset();
  }
  busy_ = false;
  auto running = std::exchange(task_, std::nullopt);
  process_queue(cx);
  cx.notify();
}

// Waits for the open and passes its outcome on. The weak handle doesn't keep the service alive; if
// it is gone by then, the outcome is dropped. The two tasks below work the same way.
velm::Future<void> HistoryService::open_task(velm::WeakEntity<HistoryService> self,
                                             velm::Task<lifecycle::HistoryOpenOutcome> job,
                                             velm::App& app) {
  lifecycle::HistoryOpenOutcome outcome = co_await job;
  if (auto strong = self.upgrade())
    app.update(*strong, [&](HistoryService& service, Cx& cx) {
      service.finish_open(std::move(outcome), cx);
    });
}

velm::Future<void> HistoryService::record_task(velm::WeakEntity<HistoryService> self,
                                               velm::Task<recording::RecordOutcome> job,
                                               RecordKey key, velm::App& app) {
  recording::RecordOutcome outcome = co_await job;
  if (auto strong = self.upgrade())
    app.update(*strong, [&](HistoryService& service, Cx& cx) {
      service.finish_record(std::move(outcome), key, cx);
    });
}

velm::Future<void> HistoryService::operation_task(velm::WeakEntity<HistoryService> self,
                                                  velm::Task<OperationResult> job, std::string code,
                                                  std::string user_event, velm::App& app) {
  OperationResult result = co_await job;
  if (auto strong = self.upgrade())
    app.update(*strong, [&](HistoryService& service, Cx& cx) {
      // `code` lives in this coroutine, so the view passed to finish_operation stays valid during
      // the call.
      service.finish_operation(std::move(result), code, std::move(user_event), cx);
    });
}

}  // namespace glimmary::history::store
