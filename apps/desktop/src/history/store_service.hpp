#pragma once

// HistoryService: the history's store entity. It owns the entries the pages show, the last error,
// the database handle and the bookkeeping that keeps a lookup from being recorded twice, and runs
// the open, every record and every user operation one at a time through one FIFO queue. The jobs
// run on the background executor; their results are applied here on the main thread.
//
//   auto history = app.create(HistoryService(settings_path, sample_flag));   // loading
//   app.update(history, [](HistoryService& h, auto& cx) { h.open(cx); });
//   app.update(history, [&](HistoryService& h, auto& cx) { h.record(run.to_snapshot(), cx); });
//   app.update(history, [](HistoryService& h, auto& cx) { h.enqueue({HistoryOperation::Clear{}},
//   cx); });

#include "history/lifecycle.hpp"
#include "history/recording.hpp"
#include "history/store.hpp"
#include "lookup/model.hpp"

#include <velm/app.hpp>
#include <velm/channel.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace glimmary::history::store {

inline constexpr std::string_view kStorageUnavailable = "History storage is unavailable.";
inline constexpr std::string_view kHistoryBusy = "History is busy. Try again when it finishes.";
inline constexpr std::string_view kHistoryReadOnly =
    "New lookups cannot be recorded: the history folder is read-only.";

// Carried in an Export operation as one byte.
enum class HistoryExportFormat : std::uint8_t { Csv = 0, Json = 1, Anki = 2 };
// "CSV", "JSON" or "Anki".
std::string_view export_format_label(HistoryExportFormat format);

// A finished export: the destination as given and the number of entries written.
struct HistoryExportSummary {
  std::filesystem::path destination;
  std::size_t count = 0;
  friend bool operator==(const HistoryExportSummary&, const HistoryExportSummary&) = default;
};
using HistoryExportResult = std::expected<HistoryExportSummary, std::string>;

// A lookup's identity for recording: a retry (new retry count) is a new key.
struct RecordKey {
  std::uint64_t snapshot_id = 0;
  std::uint64_t retry_count = 0;
  friend bool operator==(const RecordKey&, const RecordKey&) = default;
};
struct RecordKeyHash {
  std::size_t operator()(const RecordKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.snapshot_id) ^
           (std::hash<std::uint64_t>{}(key.retry_count) * 0x9e3779b97f4a7c15ULL);
  }
};

struct HistoryOperation {
  struct Record {
    std::unique_ptr<lookup::model::LookupRun> snapshot;
  };
  struct Clear {};
  struct Delete {
    std::uint64_t id = 0;
  };
  struct Export {
    std::filesystem::path destination;
    HistoryExportFormat format = HistoryExportFormat::Csv;
    velm::Sender<HistoryExportResult> reply;
  };
  std::variant<Record, Clear, Delete, Export> value;
};

// Success with a new list (absent when the list did not change), or the failure's text.
using OperationResult = std::expected<std::optional<std::vector<HistoryEntry>>, std::string>;

// One user operation on the database (clear, delete, export); blocking, run as the operation
// job. Without a database every operation fails with "History storage is unavailable.". An
// export answers on its reply channel and leaves the entry list as it is. A record stops the
// process: records have their own job.
OperationResult run_operation(HistoryOperation operation,
                              std::shared_ptr<HistoryDatabase> database);

// The part of the service that the applied open replaces as a whole.
struct HistoryState {
  std::vector<HistoryEntry> entries;
  std::optional<std::string> last_error;
  std::unordered_map<std::uint64_t, std::int64_t> entry_ids;
  std::unordered_set<RecordKey, RecordKeyHash> records_in_flight;
  std::unordered_set<RecordKey, RecordKeyHash> records_saved;
  std::shared_ptr<HistoryDatabase> database;
  bool loading = false;

  static HistoryState make(std::vector<HistoryEntry> entries, std::optional<std::string> error,
                           std::shared_ptr<HistoryDatabase> database);
};

class HistoryService {
 public:
  using Cx = velm::Context<HistoryService>;

  // The boot state: loading, nothing stored, the one open waiting for its arguments.
  HistoryService(std::filesystem::path settings_path, bool sample_history);

  // Starts the one open of the store; later calls do nothing.
  void open(Cx& cx);
  // Queues a finished lookup unless it has nothing to keep (a preview, no content, no capture).
  void record(lookup::model::LookupRun snapshot, Cx& cx);
  // A user operation; dropped while loading or while another user operation is queued or
  // running (an export's reply channel then closes unanswered).
  void enqueue(HistoryOperation operation, Cx& cx);

  const std::vector<HistoryEntry>& entries() const { return state_.entries; }
  const std::optional<std::string>& last_error() const { return state_.last_error; }
  bool loading() const { return state_.loading; }
  bool busy() const { return busy_; }
  bool has_database() const { return state_.database != nullptr; }
  // The store could only be opened for reading: entries show, new lookups are not recorded.
  bool read_only() const { return state_.database != nullptr && state_.database->read_only(); }
  std::size_t queued() const { return operations_.size(); }
  // The entry a recorded lookup snapshot was stored as.
  std::optional<std::uint64_t> entry_id_for_snapshot(std::uint64_t snapshot_id) const {
    const auto it = state_.entry_ids.find(snapshot_id);
    if (it == state_.entry_ids.end()) return std::nullopt;
    return static_cast<std::uint64_t>(it->second);
  }

 private:
  void process_queue(Cx& cx);
  void finish_open(lifecycle::HistoryOpenOutcome outcome, Cx& cx);
  void finish_record(recording::RecordOutcome outcome, RecordKey key, Cx& cx);
  void finish_operation(OperationResult result, std::string_view code, std::string user_event,
                        Cx& cx);

  static velm::Future<void> open_task(velm::WeakEntity<HistoryService> self,
                                      velm::Task<lifecycle::HistoryOpenOutcome> job,
                                      velm::App& app);
  static velm::Future<void> record_task(velm::WeakEntity<HistoryService> self,
                                        velm::Task<recording::RecordOutcome> job, RecordKey key,
                                        velm::App& app);
  static velm::Future<void> operation_task(velm::WeakEntity<HistoryService> self,
                                           velm::Task<OperationResult> job, std::string code,
                                           std::string user_event, velm::App& app);

  HistoryState state_;
  std::deque<HistoryOperation> operations_;
  std::optional<std::pair<std::filesystem::path, bool>> pending_open_;
  std::optional<velm::Task<void>> task_;
  bool busy_ = false;
};

}  // namespace glimmary::history::store
