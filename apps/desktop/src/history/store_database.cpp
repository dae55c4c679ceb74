/*
 * Keeps the history as one SQLite row per entry plus a screenshot and a thumbnail file that share
 * the row's file name. A handle comes from one of the two open functions and needs
 * initialize_schema before other calls, since that checks the version and creates the table. The
 * methods that use the connection take one mutex around the SQL, and helpers that are handed a
 * connection or a row rely on the caller holding it. Saving writes images before the row, while
 * pruning and clearing delete rows before images, so an interruption leaves spare files rather
 * than a row without its images. Such spare files are what the orphan sweep collects later.
 */
#include "history/store_database.hpp"

#include "history/sqlite.hpp"
#include "history/store_files.hpp"

#include <gm-json/writer.hpp>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <span>

namespace glimmary::history::store {
namespace fs = std::filesystem;

namespace {

// The user_version at the end must equal kSchemaVersion, or the next open would refuse the file
// just created. It stands last and runs in the same transaction as the table, so a file never
// carries the version without the table.
constexpr const char* kCreateSchema =
    "CREATE TABLE history_entries ("
    "id INTEGER PRIMARY KEY, "
    "filename TEXT NOT NULL UNIQUE, "
    "width INTEGER NOT NULL, "
    "height INTEGER NOT NULL, "
    "cursor_x REAL NOT NULL, "
    "cursor_y REAL NOT NULL, "
    "captured_at TEXT NOT NULL, "
    "monitor_name TEXT NOT NULL, "
    "answer_json TEXT NOT NULL, "
    "source_app_name TEXT, "
    "source_app_id TEXT, "
    "source_window_title TEXT, "
    "ocr_context TEXT, "
    "source_language TEXT NOT NULL, "
    "target_language TEXT NOT NULL"
    ");"
    "CREATE INDEX idx_history_entries_captured_at ON history_entries(captured_at DESC);"
    "PRAGMA user_version = 5;";

// The column order is a contract with the Column enum and kColumnNames, so a change here has to be
// made in all three. captured_at is TEXT and sorts by its characters, with the higher id first
// when two times are equal.
constexpr std::string_view kSelectEntries =
    "SELECT id, filename, width, height, cursor_x, cursor_y, captured_at, monitor_name, "
    "answer_json, source_app_name, source_app_id, source_window_title, ocr_context, "
    "source_language, target_language FROM history_entries ORDER BY captured_at DESC, id DESC";

// The parameters count from 1 in the order of the column list, one more than the matching Column
// value: kFilename is 1, but the file name binds to ?2.
constexpr std::string_view kInsertEntry =
    "INSERT INTO history_entries (id, filename, width, height, cursor_x, cursor_y, captured_at, "
    "monitor_name, answer_json, source_app_name, source_app_id, source_window_title, "
    "ocr_context, source_language, target_language) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kLogTarget = "glimmary_desktop::history::store";

std::unexpected<HistoryError> sqlite_failure(SqliteError error) {
  return std::unexpected(HistoryError(std::move(error)));
}

// ------------------------------------------------------------------ reading one row

constexpr std::string_view kColumnNames[] = {
    "id",          "filename",        "width",          "height",
    "cursor_x",    "cursor_y",        "captured_at",    "monitor_name",
    "answer_json", "source_app_name", "source_app_id",  "source_window_title",
    "ocr_context", "source_language", "target_language"};

// Values start at 0 because SQLite numbers result columns from 0, and each one also indexes
// kColumnNames for the error texts.
enum Column : int {
  kId,
  kFilename,
  kWidth,
  kHeight,
  kCursorX,
  kCursorY,
  kCapturedAt,
  kMonitorName,
  kAnswerJson,
  kSourceAppName,
  kSourceAppId,
  kSourceWindowTitle,
  kOcrContext,
  kSourceLanguage,
  kTargetLanguage,
};

// SQLITE_NULL has no case of its own and reaches the default, so a NULL in a required column is
// reported as "Null".
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Borrows the statement's current row and owns nothing, so it must not be used after the statement
// has stepped on or gone. The storage class is checked before a value is read, because SQLite
// would otherwise convert silently: the text "abc" read as an integer gives 0 and no error.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* row) : row_(row) {}

  // Code 0 is used because SQLite itself reported no failure here; the text is what tells which
  // column was wrong.
  SqliteError wrong_type(int column) const {
    return {
        0, fmt::format("invalid column type {} at index {}, name: {}",
                       type_name(sqlite3_column_type(row_, column)), column, kColumnNames[column])};
  }
  // For values of the right type whose content is refused, such as a negative id or a time that
  // does not parse; `inner` carries the reason of the check that failed.
  SqliteError conversion(int column, std::string_view type, std::string_view inner) const {
    return {0, fmt::format("conversion error from type {} at index {} ({}): {}", type, column,
                           kColumnNames[column], inner)};
  }

  std::expected<std::int64_t, SqliteError> integer(int column) const {
    if (sqlite3_column_type(row_, column) != SQLITE_INTEGER)
      return std::unexpected(wrong_type(column));
    return sqlite3_column_int64(row_, column);
  }
  // SQLite integers are signed 64-bit, so the range is checked before narrowing. 4294967295
  // passes, while 4294967296 and -1 are errors instead of wrapping to 0 and 4294967295.
  std::expected<std::uint32_t, SqliteError> u32(int column) const {
    auto v = integer(column);
    if (!v) return std::unexpected(v.error());
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(
          SqliteError{0, fmt::format("integral value out of range at index {}: {}", column, *v)});
    return static_cast<std::uint32_t>(*v);
  }
  // An integer is accepted as well as a float, so a coordinate held as 12 reads as 12.0; text,
  // blob and NULL are refused.
  std::expected<double, SqliteError> real(int column) const {
    const int type = sqlite3_column_type(row_, column);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(row_, column);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(row_, column));
    return std::unexpected(wrong_type(column));
  }
  std::expected<std::string, SqliteError> text(int column) const {
    if (sqlite3_column_type(row_, column) != SQLITE_TEXT)
      return std::unexpected(wrong_type(column));
    // The text pointer is fetched before the byte count, so the count belongs to the UTF-8 form.
    // Building the string from that count keeps an embedded zero byte, where a C string would end
    // early.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row_, column));
    std::string value(data ? data : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(row_, column)));
    if (!gm_json::is_valid_utf8(value))
      return std::unexpected(conversion(column, "Text", "invalid UTF-8"));
    return value;
  }
  // Only NULL means absent. A value of another wrong type, such as a blob, is still an error and
  // not taken for a missing text.
  std::expected<std::optional<std::string>, SqliteError> optional_text(int column) const {
    if (sqlite3_column_type(row_, column) == SQLITE_NULL) return std::optional<std::string>{};
    auto v = text(column);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
  }

 private:
  sqlite3_stmt* row_;
};

// Sum of both image sizes, for example 200000 + 15000 = 215000 bytes. If either file cannot be
// measured the size is unknown rather than half the truth; the entry itself still loads.
std::optional<std::uint64_t> stored_size(const fs::path& capture, const fs::path& thumbnail) {
  std::error_code error;
  const auto a = fs::file_size(capture, error);
  if (error) return std::nullopt;
  const auto b = fs::file_size(thumbnail, error);
  if (error) return std::nullopt;
  // Compares against the room left below the maximum, because adding first would wrap around and
  // hide the overflow.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return std::uint64_t{a} + std::uint64_t{b};
}

}  // namespace

// ------------------------------------------------------------------ the handle and schema

std::expected<std::unique_ptr<HistoryDatabase>, HistoryError> HistoryDatabase::open(
    fs::path history_dir, std::size_t retention_limit) {
  const std::string path = (history_dir / kDatabaseFile).native();
  // c_str() ends at the first zero byte, so SQLite would open a different, shorter path than the
  // one given.
  if (path.find('\0') != std::string::npos)
    return sqlite_failure({SQLITE_CANTOPEN, "the database path cannot be given to SQLite"});
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so calls from several threads depend
  // on mutex_ alone. New code that touches connection_ has to hold it.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The error is taken before the close because the message belongs to the connection. A failed
    // open can still hand back a handle, which has to be closed as well.
    auto error = sqlite_error(db, rc);
    sqlite3_close(db);
    return sqlite_failure(std::move(error));
  }
  // The history holds screen text; its database (and the WAL files, which take its mode) stay
  // private to the user.
  ::chmod(path.c_str(), 0600);
  // SQLite may open a file read-only although write access was asked for, for instance when
  // permissions forbid writing. The flag makes initialize_schema leave such a file's journal mode
  // and tables alone.
  const bool read_only = sqlite3_db_readonly(db, "main") == 1;
  // From here the object owns the connection and closes it in its destructor.
  return std::unique_ptr<HistoryDatabase>(
      new HistoryDatabase(std::move(history_dir), db, retention_limit, read_only));
}

std::expected<std::unique_ptr<HistoryDatabase>, HistoryError> HistoryDatabase::open_read_only(
    fs::path history_dir, std::size_t retention_limit) {
  const std::string path = (history_dir / kDatabaseFile).native();
  if (path.find('\0') != std::string::npos)
    return sqlite_failure({SQLITE_CANTOPEN, "the database path cannot be given to SQLite"});
  // A URI carries the path's bytes percent-encoded, whatever they are.
  std::string uri = "file:";
  // Encoding keeps path characters from being read as URI syntax: a "?" becomes %3F and cannot
  // start the parameters, a "%" becomes %25, and a space becomes %20. The slash stays, as it
  // separates the folders. The loop variable is unsigned so that bytes above 127 format as two hex
  // digits.
  for (const unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    uri += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  std::optional<SqliteError> first_error;
  // The ordinary read-only mode is tried first because it respects other users of the file. The
  // immutable mode is the fallback: it tells SQLite that the file does not change, so no locks are
  // taken.
  for (const std::string_view mode : {"?mode=ro", "?immutable=1"}) {
    sqlite3* db = nullptr;
    const std::string name = uri + std::string(mode);
    int rc = sqlite3_open_v2(name.c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // The open is lazy: reading the schema is what finds a WAL file that cannot be shared.
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      return std::unique_ptr<HistoryDatabase>(
          new HistoryDatabase(std::move(history_dir), db, retention_limit, true));
    }
    // The error of the first mode is the one reported, since the second is only a fallback. It is
    // read before the close, and each failed round passes here, so the optional is filled when the
    // loop ends.
    if (!first_error) first_error = sqlite_error(db, rc);
    sqlite3_close(db);
  }
  return sqlite_failure(std::move(*first_error));
}

// sqlite3_close refuses a connection that still has prepared statements, so no Statement may
// outlive this object.
HistoryDatabase::~HistoryDatabase() {
  sqlite3_close(connection_);
}

std::expected<void, HistoryError> HistoryDatabase::initialize_schema() {
  std::lock_guard lock(mutex_);
  // Set before anything else so that the statements below already wait up to 5 seconds for another
  // connection's lock instead of failing at once.
  if (auto e = execute_batch(connection_, "PRAGMA busy_timeout = 5000;"); !e)
    return sqlite_failure(e.error());

  // The version is read before the journal mode is switched: switching to WAL rewrites the
  // file header, and a file of an unknown version must stay exactly as it was.
  std::int64_t version = 0;
  {
    auto stmt = Statement::prepare(connection_, "PRAGMA user_version");
    if (!stmt) return sqlite_failure(stmt.error());
    auto row = stmt->step();
    if (!row) return sqlite_failure(row.error());
    if (*row) version = sqlite3_column_int64(stmt->get(), 0);
  }
  // A writable file may have version 0, which a new SQLite file reports, or the current version. A
  // read-only file must have the current version, because the table cannot be created in it.
  if ((version != 0 || read_only_) && version != kSchemaVersion)
    return std::unexpected(
        HistoryError::UnsupportedSchemaVersion{.expected = kSchemaVersion, .found = version});
  // Only read: the journal mode is whatever the file has.
  if (read_only_) return {};

  // Runs outside a transaction because SQLite cannot switch to WAL inside one. With WAL, NORMAL
  // syncs less often: a power cut may lose the latest commits but does not damage the file.
  if (auto e = execute_batch(connection_, "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;");
      !e)
    return sqlite_failure(e.error());
  if (version == kSchemaVersion) return {};

  // Table, index and version are committed together. If a step fails, the rollback leaves version
  // 0, so a later open can try the creation again.
  if (auto e = execute_batch(connection_, "BEGIN DEFERRED"); !e) return sqlite_failure(e.error());
  auto created = execute_batch(connection_, kCreateSchema);
  if (created) created = execute_batch(connection_, "COMMIT");
  if (!created) {
    (void)execute_batch(connection_, "ROLLBACK");
    return sqlite_failure(created.error());
  }
  return {};
}

// Three outcomes: an error, an empty optional when no row has the id, or the stored name. It takes
// no lock, so the caller must hold mutex_.
std::expected<std::optional<std::string>, HistoryError> HistoryDatabase::find_filename(
    sqlite3* connection, std::int64_t id) {
  auto stmt = Statement::prepare(connection, "SELECT filename FROM history_entries WHERE id = ?1");
  if (!stmt) return sqlite_failure(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return sqlite_failure(b.error());
  auto row = stmt->step();
  if (!row) return sqlite_failure(row.error());
  if (!*row) return std::optional<std::string>{};
  auto name = RowReader(stmt->get()).text(0);
  if (!name) return sqlite_failure(name.error());
  return std::optional<std::string>(std::move(*name));
}

// ------------------------------------------------------------------ reading

std::expected<HistoryEntry, HistoryError> read_entry_row(const HistoryDatabase& database,
                                                         sqlite3_stmt* row) {
  const RowReader r(row);
  HistoryEntry entry;
  auto id = r.integer(kId);
  if (!id) return sqlite_failure(id.error());
  // Ids are unsigned in memory but signed in SQLite; without this check -1 would turn into
  // 18446744073709551615.
  if (*id < 0)
    return sqlite_failure(r.conversion(kId, "Integer", fmt::format("negative id {}", *id)));
  entry.id = static_cast<std::uint64_t>(*id);

  auto filename = r.text(kFilename);
  if (!filename) return sqlite_failure(filename.error());
  entry.filename = std::move(*filename);

  // An answer over the limit is refused before it is even copied out of the row: parsing and
  // showing it is what made a long definition freeze every later start.
  if (static_cast<std::size_t>(sqlite3_column_bytes(row, kAnswerJson)) > kMaxAnswerJsonBytes)
    return sqlite_failure(r.conversion(
        kAnswerJson, "Text", HistoryError::invalid_entry(kAnswerTooLargeReason).display()));
  auto answer_json = r.text(kAnswerJson);
  if (!answer_json) return sqlite_failure(answer_json.error());
  // The stored answer goes through the same checks as a new one, so a row whose JSON parses but
  // breaks a rule, such as an empty term, is refused too.
  auto answer = HistoryAnswer::from_json(*answer_json);
  if (!answer) {
    // The JSON reader's own text, or the display text of the broken rule.
    const auto inner = answer.error().kind() == HistoryError::Kind::Json
                           ? std::get<gm_json::Error>(answer.error().payload()).display()
                           : answer.error().display();
    return sqlite_failure(r.conversion(kAnswerJson, "Text", inner));
  }
  entry.answer = std::move(*answer);

  // The paths are rebuilt from the stored name rather than kept in the table. A name the path
  // functions refuse makes the whole row unreadable.
  auto capture = capture_path(database.history_dir(), entry.filename);
  if (!capture) return sqlite_failure(r.conversion(kFilename, "Text", capture.error().display()));
  auto thumbnail = thumbnail_path(database.history_dir(), entry.filename);
  if (!thumbnail)
    return sqlite_failure(r.conversion(kFilename, "Text", thumbnail.error().display()));
  entry.capture_path = std::move(*capture);
  entry.thumbnail_path = std::move(*thumbnail);
  entry.stored_bytes = stored_size(entry.capture_path, entry.thumbnail_path);

  auto width = r.u32(kWidth);
  if (!width) return sqlite_failure(width.error());
  auto height = r.u32(kHeight);
  if (!height) return sqlite_failure(height.error());
  entry.width = *width;
  entry.height = *height;
  auto cursor_x = r.real(kCursorX);
  if (!cursor_x) return sqlite_failure(cursor_x.error());
  auto cursor_y = r.real(kCursorY);
  if (!cursor_y) return sqlite_failure(cursor_y.error());
  entry.cursor_x = *cursor_x;
  entry.cursor_y = *cursor_y;

  auto captured_at = r.text(kCapturedAt);
  if (!captured_at) return sqlite_failure(captured_at.error());
  auto time = util::rfc3339::parse(*captured_at);
  if (!time) return sqlite_failure(r.conversion(kCapturedAt, "Text", time.error().display()));
  entry.captured_at = *time;

  auto monitor = r.text(kMonitorName);
  if (!monitor) return sqlite_failure(monitor.error());
  entry.monitor_name = std::move(*monitor);

  auto app_name = r.optional_text(kSourceAppName);
  if (!app_name) return sqlite_failure(app_name.error());
  auto app_id = r.optional_text(kSourceAppId);
  if (!app_id) return sqlite_failure(app_id.error());
  auto title = r.optional_text(kSourceWindowTitle);
  if (!title) return sqlite_failure(title.error());
  entry.source_context = gm_source_context::SourceContext::from_stored(*app_name, *app_id, *title);

  auto ocr = r.optional_text(kOcrContext);
  if (!ocr) return sqlite_failure(ocr.error());
  entry.ocr_context = std::move(*ocr);
  auto source = r.text(kSourceLanguage);
  if (!source) return sqlite_failure(source.error());
  auto target = r.text(kTargetLanguage);
  if (!target) return sqlite_failure(target.error());
  entry.source_language = std::move(*source);
  entry.target_language = std::move(*target);
  return entry;
}

std::expected<std::vector<HistoryEntry>, HistoryError> HistoryDatabase::load_entries() {
  std::lock_guard lock(mutex_);
  auto stmt = Statement::prepare(connection_, kSelectEntries);
  if (!stmt) return sqlite_failure(stmt.error());
  std::vector<HistoryEntry> entries;
  for (;;) {
    auto row = stmt->step();
    // A failing step ends the load with an error, as no further rows can be expected from the
    // statement; a row that was fetched but cannot be decoded costs only itself.
    if (!row) return sqlite_failure(row.error());
    if (!*row) break;
    // A row that cannot be read is passed over, so that one damaged row never hides the rest of
    // the history; its files stay on disk (the orphan sweep keeps files that a row names).
    auto entry = read_entry_row(*this, stmt->get());
    if (!entry) {
      gm_log::warn(kLogTarget, "Skipping unreadable history entry",
                   {{"operation", "history_load"},
                    {"id", sqlite3_column_int64(stmt->get(), kId)},
                    {"error", entry.error().display()}});
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Builds on load_entries, so it has the same newest-first order and leaves out the same unreadable
// rows. The texts are moved out of that temporary list, and the id, file name, paths, image sizes
// and cursor position are dropped.
std::expected<std::vector<HistoryExportEntry>, HistoryError>
HistoryDatabase::load_export_entries() {
  auto entries = load_entries();
  if (!entries) return std::unexpected(entries.error());
  std::vector<HistoryExportEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    out.push_back(HistoryExportEntry{
        std::move(e.answer), std::move(e.source_context), e.captured_at, std::move(e.monitor_name),
        std::move(e.ocr_context), std::move(e.source_language), std::move(e.target_language)});
  }
  return out;
}

// ------------------------------------------------------------------ writing

std::expected<bool, HistoryError> HistoryDatabase::insert_entry(
    const recording::PreparedHistoryEntry& entry) {
  // Checks that need no database come first, so bad input is refused before the lock is taken or a
  // file written. They apply to updates as well, although an update stores nothing but the answer.
  auto filename = normalized_filename(entry.filename);
  if (!filename) return std::unexpected(filename.error());
  auto monitor = required_text(entry.monitor_name, "monitor name");
  if (!monitor) return std::unexpected(monitor.error());
  auto source_language = required_text(entry.source_language, "source language");
  if (!source_language) return std::unexpected(source_language.error());
  auto target_language = required_text(entry.target_language, "target language");
  if (!target_language) return std::unexpected(target_language.error());
  if (entry.capture_webp.empty())
    return std::unexpected(HistoryError::invalid_entry("full screenshot WebP bytes are empty"));
  if (entry.thumbnail_webp.empty())
    return std::unexpected(HistoryError::invalid_entry("thumbnail WebP bytes are empty"));
  // The largest id that fits is 9223372036854775807. One more would become negative in the cast
  // below, and the reader refuses negative ids.
  if (entry.id > static_cast<std::uint64_t>(kMaxId))
    return std::unexpected(HistoryError::invalid_entry("history id exceeds SQLite INTEGER range"));
  const auto id = static_cast<std::int64_t>(entry.id);

  auto capture = capture_path(history_dir_, *filename);
  if (!capture) return std::unexpected(capture.error());
  auto thumbnail = thumbnail_path(history_dir_, *filename);
  if (!thumbnail) return std::unexpected(thumbnail.error());
  auto json = entry.answer.to_json();
  if (!json) return std::unexpected(HistoryError(std::move(json.error())));
  // The same limit as in read_entry_row, so an answer that could not be loaded again is not stored
  // in the first place.
  if (json->size() > kMaxAnswerJsonBytes)
    return std::unexpected(HistoryError::invalid_entry(kAnswerTooLargeReason));

  {
    std::lock_guard lock(mutex_);
    // The id decides between update and insert. The lock is held from this lookup to the final
    // write, so no other call on this handle can add or remove the row in between.
    auto stored = find_filename(connection_, id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      // An update leaves the images alone, so its name must still be the one they were stored
      // under.
      if (**stored != *filename)
        return std::unexpected(HistoryError::invalid_entry("history update filename changed"));
      auto update = Statement::prepare(connection_,
                                       "UPDATE history_entries SET answer_json = ?1 WHERE id = ?2");
      if (!update) return sqlite_failure(update.error());
      if (auto b = update->bind(1, std::string_view(*json)); !b) return sqlite_failure(b.error());
      if (auto b = update->bind(2, id); !b) return sqlite_failure(b.error());
      if (auto done = update->run(); !done) return sqlite_failure(done.error());
      // True means an existing row was updated. The number of rows is unchanged, so pruning is
      // skipped.
      return true;
    }

    // A file name that belongs to another entry would fail the row insert below, and writing
    // first would overwrite that entry's images; refuse it before any file is touched.
    {
      auto owner =
          Statement::prepare(connection_, "SELECT id FROM history_entries WHERE filename = ?1");
      if (!owner) return sqlite_failure(owner.error());
      if (auto b = owner->bind(1, std::string_view(*filename)); !b)
        return sqlite_failure(b.error());
      auto row = owner->step();
      if (!row) return sqlite_failure(row.error());
      if (*row)
        return sqlite_failure(
            {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: history_entries.filename"});
    }

    if (auto w = write_file_atomically(*capture, entry.capture_webp); !w)
      return std::unexpected(w.error());
    if (auto w = write_file_atomically(*thumbnail, entry.thumbnail_webp); !w) {
      (void)remove_file_if_present(*capture);
      return std::unexpected(w.error());
    }

    // A lambda lets each failed bind return early while the removal of the two images stays in one
    // place below.
    const auto inserted = [&]() -> std::expected<void, SqliteError> {
      const std::string captured_at = format_captured_at(entry.captured_at);
      const auto ocr = normalize_text(entry.ocr_context);
      const auto& context = entry.source_context;
      auto stmt = Statement::prepare(connection_, kInsertEntry);
      if (!stmt) return std::unexpected(stmt.error());
      std::expected<void, SqliteError> b;
      if (b = stmt->bind(1, id); !b) return b;
      if (b = stmt->bind(2, std::string_view(*filename)); !b) return b;
      if (b = stmt->bind(3, std::int64_t{entry.width}); !b) return b;
      if (b = stmt->bind(4, std::int64_t{entry.height}); !b) return b;
      if (b = stmt->bind(5, entry.cursor_x); !b) return b;
      if (b = stmt->bind(6, entry.cursor_y); !b) return b;
      if (b = stmt->bind(7, std::string_view(captured_at)); !b) return b;
      if (b = stmt->bind(8, std::string_view(*monitor)); !b) return b;
      if (b = stmt->bind(9, std::string_view(*json)); !b) return b;
      // Without a source context all three columns become NULL, which optional_text reads back as
      // absent.
      if (b = stmt->bind(10, context ? std::optional<std::string>(context->app_name)
                                     : std::optional<std::string>{});
          !b)
        return b;
      if (b = stmt->bind(11, context ? context->app_id : std::nullopt); !b) return b;
      if (b = stmt->bind(12, context ? context->window_title : std::nullopt); !b) return b;
      if (b = stmt->bind(13, ocr); !b) return b;
      if (b = stmt->bind(14, std::string_view(*source_language)); !b) return b;
      if (b = stmt->bind(15, std::string_view(*target_language)); !b) return b;
      return stmt->run();
    }();
    // The owner query found no other row with this name, so removing the two files cannot take
    // another entry's images.
    if (!inserted) {
      (void)remove_file_if_present(*capture);
      (void)remove_file_if_present(*thumbnail);
      return sqlite_failure(inserted.error());
    }
  }
  // Called after the lock's scope has ended, because prune_to_limit locks mutex_ itself. An error
  // here is returned although the new row is already stored.
  if (auto pruned = prune_to_limit(); !pruned) return std::unexpected(pruned.error());
  return false;
}

std::expected<void, HistoryError> HistoryDatabase::prune_to_limit() {
  // With a limit of 0 nothing is kept, not even the entry just inserted. This comes before the
  // lock because clear_all takes it.
  if (retention_limit_ == 0) return clear_all();
  std::vector<std::pair<fs::path, fs::path>> removed;
  {
    std::lock_guard lock(mutex_);
    std::int64_t count = 0;
    {
      auto stmt = Statement::prepare(connection_, "SELECT COUNT(*) FROM history_entries");
      if (!stmt) return sqlite_failure(stmt.error());
      auto row = stmt->step();
      if (!row) return sqlite_failure(row.error());
      if (*row) count = sqlite3_column_int64(stmt->get(), 0);
    }
    if (count < 0)
      return std::unexpected(HistoryError::invalid_entry("history count exceeds usize range"));
    if (static_cast<std::uint64_t>(count) <= retention_limit_) return {};
    // With 103 rows and a limit of 100 the excess is 3. The limit is below count at this point, so
    // it fits the signed type and the result is at least 1.
    const std::int64_t excess = count - static_cast<std::int64_t>(retention_limit_);

    {
      // The names are collected before the delete, since afterwards nothing would tell which files
      // belonged to the rows.
      auto stmt = Statement::prepare(connection_,
                                     "SELECT filename FROM history_entries "
                                     "ORDER BY captured_at ASC, id ASC LIMIT ?1");
      if (!stmt) return sqlite_failure(stmt.error());
      if (auto b = stmt->bind(1, excess); !b) return sqlite_failure(b.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return sqlite_failure(row.error());
        if (!*row) break;
        // A damaged name names no file of ours: its row still goes (a prune that failed on it
        // would fail every later save), and nothing is removed for it.
        auto name = RowReader(stmt->get()).text(0);
        auto capture =
            name ? capture_path(history_dir_, *name) : std::unexpected(HistoryError(name.error()));
        if (!capture) {
          gm_log::warn(kLogTarget, "Pruning history entry with unusable file name",
                       {{"operation", "history_prune"}, {"error", capture.error().display()}});
          continue;
        }
        removed.emplace_back(std::move(*capture), history_dir_ / kThumbnailFolder / *name);
      }
    }
    // Uses the same order and limit as the query above, under the same lock, so it picks the rows
    // whose names were just collected. The id settles equal times; without it the two statements
    // could choose different rows.
    auto stmt = Statement::prepare(connection_,
                                   "DELETE FROM history_entries WHERE id IN ("
                                   "SELECT id FROM history_entries "
                                   "ORDER BY captured_at ASC, id ASC LIMIT ?1)");
    if (!stmt) return sqlite_failure(stmt.error());
    if (auto b = stmt->bind(1, excess); !b) return sqlite_failure(b.error());
    if (auto done = stmt->run(); !done) return sqlite_failure(done.error());
  }
  // Files go once the rows are gone and the lock is released. If a removal fails, the remaining
  // files stay without a row and are left to remove_orphan_files.
  for (const auto& [capture, thumbnail] : removed) {
    if (auto r = remove_file_if_present(capture); !r) return r;
    if (auto r = remove_file_if_present(thumbnail); !r) return r;
  }
  return {};
}

namespace {

// "{name}.{pid}.tmp" as write_file_atomically names its temporary files.
bool is_temporary_name(std::string_view name) {
  // For "history-file.1234.tmp" the suffix is cut, the last dot splits "history-file" from "1234",
  // the digits pass and the target is a known one.
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const auto dot = name.rfind('.');
  // An empty number has to be refused here, because all_of is true for an empty range.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  const auto pid = name.substr(dot + 1);
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const auto target = name.substr(0, dot);
  return target == "history-file" || validate_image_filename(target).has_value();
}

}  // namespace

// Deletes images that no row names and leftover temporary files, and returns how many files went;
// a screenshot and its thumbnail count as two. The names are read under the lock but the folders
// are scanned without it, so a save may be running meanwhile. min_age has to be long enough to
// cover that gap.
std::expected<std::size_t, HistoryError> HistoryDatabase::remove_orphan_files(
    std::chrono::seconds min_age) {
  std::set<std::string, std::less<>> referenced;
  {
    std::lock_guard lock(mutex_);
    auto stmt = Statement::prepare(connection_, "SELECT filename FROM history_entries");
    if (!stmt) return sqlite_failure(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return sqlite_failure(row.error());
      if (!*row) break;
      // Every stored name counts, also one of a row the load passed over.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
      if (text != nullptr)
        referenced.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
    }
  }
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (const std::string_view folder : {kCaptureFolder, kThumbnailFolder}) {
    std::error_code error;
    fs::directory_iterator it(history_dir_ / folder, error);
    // A folder that does not exist holds no orphans, so the other one is still swept.
    if (error == std::errc::no_such_file_or_directory) continue;
    if (error) return std::unexpected(HistoryError::io(error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return std::unexpected(HistoryError::io(error));
      const std::string name = it->path().filename().string();
      // A file is taken as an image only if its name passes the check for entry names. Anything
      // else in the folder that is not a temporary file is left alone.
      const bool image = validate_image_filename(name).has_value() && !referenced.contains(name);
      if (!image && !is_temporary_name(name)) continue;
      struct stat info {};
      // lstat does not follow links, so a symbolic link is not a regular file here and is passed
      // over, as are folders and files that have vanished meanwhile.
      if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) +
              std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      // Images are written before their row, so a fresh file without one may belong to a save in
      // progress. With a min_age of 3600 seconds, a file changed 600 seconds ago stays. A time in
      // the future gives a negative age and the file stays too.
      if (now - changed < min_age) continue;
      if (auto gone = remove_file_if_present(it->path()); !gone)
        return std::unexpected(gone.error());
      ++removed;
    }
  }
  return removed;
}

// Rows go first, so a failure while emptying the folders leaves files without rows, not entries
// without images. The lock covers only the delete, and a failure on the first folder leaves the
// second untouched.
std::expected<void, HistoryError> HistoryDatabase::clear_all() {
  {
    std::lock_guard lock(mutex_);
    if (auto e = execute_batch(connection_, "DELETE FROM history_entries"); !e)
      return sqlite_failure(e.error());
  }
  if (auto r = reset_directory(history_dir_ / kCaptureFolder); !r) return r;
  return reset_directory(history_dir_ / kThumbnailFolder);
}

}  // namespace glimmary::history::store
