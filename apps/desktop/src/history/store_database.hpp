#pragma once

// HistoryDatabase: the one handle to the history folder and its store.db. Every operation takes
// the connection lock for its database work; prepared statements never outlive an operation.
//
//   auto db = HistoryDatabase::open(history_dir);   // store.db, read-write, created if missing
//   if (db) db->initialize_schema();                // pragmas, version check, schema 5
//   auto entries = db->load_entries();              // newest first; unreadable rows passed over

#include "history/prepared_entry.hpp"
#include "history/store_answer.hpp"
#include "history/store_error.hpp"
#include "util/rfc3339.hpp"

#include <gm-source-context/source_context.hpp>

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glimmary::history::store {

inline constexpr std::int64_t kSchemaVersion = 5;
inline constexpr std::size_t kRetentionLimit = 500;
inline constexpr std::string_view kDatabaseFile = "store.db";
// The largest answer_json stored or loaded: a hundred times the answer of the longest article of
// the starter pack, so no real lookup comes near it. Larger answers are refused on insert and
// passed over on load; the reason names the figure.
inline constexpr std::size_t kMaxAnswerJsonBytes = std::size_t{2} * 1024 * 1024;
inline constexpr char kAnswerTooLargeReason[] = "history answer exceeds 2 MiB";
// How old a file without a row must be before the open removes it: a save writes its files and
// then its row within moments, so ten minutes never catches one in flight.
inline constexpr std::chrono::seconds kOrphanMinAge{10 * 60};

struct HistoryEntry {
  std::uint64_t id = 0;
  std::string filename;
  std::filesystem::path capture_path;
  std::filesystem::path thumbnail_path;
  std::optional<std::uint64_t> stored_bytes;  // both image files; absent when one is unreadable
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double cursor_x = 0;
  double cursor_y = 0;
  util::rfc3339::UtcTime captured_at{};
  std::string monitor_name;
  HistoryAnswer answer;
  std::optional<gm_source_context::SourceContext> source_context;
  std::optional<std::string> ocr_context;
  std::string source_language;
  std::string target_language;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// What the history export receives of an entry.
struct HistoryExportEntry {
  HistoryAnswer answer;
  std::optional<gm_source_context::SourceContext> source_context;
  util::rfc3339::UtcTime captured_at{};
  std::string monitor_name;
  std::optional<std::string> ocr_context;
  std::string source_language;
  std::string target_language;

  friend bool operator==(const HistoryExportEntry&, const HistoryExportEntry&) = default;
};

class HistoryDatabase {
 public:
  // Opens "store.db" in the history folder: read-write, created when missing, URI names
  // allowed, without SQLite's own mutex (the handle's lock guards the connection). The folder
  // must exist. The path's bytes go to SQLite as they are (they need not be UTF-8); only a NUL
  // inside, which SQLite cannot take, fails like an open failure. A file SQLite could open only
  // for reading gives a read-only handle.
  static std::expected<std::unique_ptr<HistoryDatabase>, HistoryError> open(
      std::filesystem::path history_dir, std::size_t retention_limit = kRetentionLimit);
  // Opens an existing "store.db" only for reading, for a folder where it cannot be written:
  // SQLite's read-only mode, else as immutable (a WAL database whose -shm file cannot be made
  // opens only so). Nothing is ever written through it.
  static std::expected<std::unique_ptr<HistoryDatabase>, HistoryError> open_read_only(
      std::filesystem::path history_dir, std::size_t retention_limit = kRetentionLimit);

  ~HistoryDatabase();
  HistoryDatabase(const HistoryDatabase&) = delete;
  HistoryDatabase& operator=(const HistoryDatabase&) = delete;

  // The pragmas (busy timeout 5000, WAL, synchronous NORMAL), the version check and, on
  // version 0, the table, its index and user_version 5 in one transaction. A version other
  // than 0 and 5 fails with UnsupportedSchemaVersion and leaves the file as it was. A read-only
  // handle only sets the busy timeout and needs version 5.
  std::expected<void, HistoryError> initialize_schema();

  // Every entry, newest first (captured_at, then id, both descending). A row that cannot be read
  // (a wrong type, a broken or oversized answer, a bad file name or time) is passed over with a
  // WARN naming its id; only a failing query fails the load, always as the Sqlite variant.
  std::expected<std::vector<HistoryEntry>, HistoryError> load_entries();
  std::expected<std::vector<HistoryExportEntry>, HistoryError> load_export_entries();

  // Stores a new entry (both files, then the row, then the prune): false. An id stored already
  // with the same file name has only its answer replaced: true. Any failure leaves the table
  // and the files as they were, except a failed prune after a stored row.
  std::expected<bool, HistoryError> insert_entry(const recording::PreparedHistoryEntry& entry);

  // Keeps the newest `retention_limit` rows; the removed rows' files go after the lock is freed.
  std::expected<void, HistoryError> prune_to_limit();
  // Every row deleted, then both image folders emptied (made again when missing).
  std::expected<void, HistoryError> clear_all();

  // Removes from "capture" and "thumbnails" the image files (".webp" names) that no row names
  // and the temporary files of atomic writes ("{name}.{pid}.tmp"), each only when its last
  // change is at least `min_age` old, so a save still in flight in another process is never
  // touched. Other files, folders and links are left alone. Returns how many files went.
  std::expected<std::size_t, HistoryError> remove_orphan_files(std::chrono::seconds min_age);

  // The stored file name of an id, or nothing when the id is not stored. Needs the lock.
  static std::expected<std::optional<std::string>, HistoryError> find_filename(sqlite3* connection,
                                                                               std::int64_t id);

  // Runs `work(sqlite3*)` holding the connection lock.
  template <class F>
  auto with_connection(F&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(work)(connection_);
  }

  const std::filesystem::path& history_dir() const { return history_dir_; }
  std::size_t retention_limit() const { return retention_limit_; }
  // Opened only for reading: nothing can be recorded, cleared or deleted.
  bool read_only() const { return read_only_; }

 private:
  HistoryDatabase(std::filesystem::path history_dir, sqlite3* connection,
                  std::size_t retention_limit, bool read_only)
      : history_dir_(std::move(history_dir)),
        connection_(connection),
        retention_limit_(retention_limit),
        read_only_(read_only) {}

  std::filesystem::path history_dir_;
  std::mutex mutex_;
  sqlite3* connection_;
  std::size_t retention_limit_;
  bool read_only_ = false;
};

// One result row of the load's query (columns in the load's order) as an entry.
std::expected<HistoryEntry, HistoryError> read_entry_row(const HistoryDatabase& database,
                                                         sqlite3_stmt* row);

}  // namespace glimmary::history::store
