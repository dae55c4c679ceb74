#include "history/lifecycle.hpp"

#include "history/fixture.hpp"
#include "util/files.hpp"

#include <gm-dictionary/language.hpp>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace glimmary::history::lifecycle {
namespace {

constexpr std::string_view kLogTarget = "glimmary_desktop::history::lifecycle";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Creates the folder private to the user; one made by an earlier version with the default mode
// (0755) is made private too, as long as it is a folder of this user and not a link.
std::expected<void, store::HistoryError> make_folder(const std::filesystem::path& dir) {
  if (auto error = util::files::create_private_dirs(dir))
    return std::unexpected(store::HistoryError::io(error));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    gm_log::warn(kLogTarget, "History folder could not be made private",
                 {{"operation", "history_open"},
                  {"path", dir.string()},
                  {"error", std::error_code(errno, std::system_category()).message()}});
  }
  return {};
}

// The failure of a folder or file that cannot be written, where reading may still work.
bool cannot_write(const store::HistoryError& error) {
  if (const auto* io = std::get_if<store::IoError>(&error.payload())) {
    return io->code == std::errc::read_only_file_system ||
           io->code == std::errc::permission_denied ||
           io->code == std::errc::operation_not_permitted;
  }
  const auto* sqlite = std::get_if<store::SqliteError>(&error.payload());
  if (sqlite == nullptr) return false;
  const int primary = sqlite->code & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM;
}

bool is_busy(const store::HistoryError& error) {
  const auto* sqlite = std::get_if<store::SqliteError>(&error.payload());
  if (sqlite == nullptr) return false;
  const int primary = sqlite->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Runs `step` again while it fails because another process holds the database, waiting longer
// each time, until it succeeds, fails otherwise, runs out of attempts or the run is cancelled.
template <class Step>
auto retry_while_busy(std::string_view what, const velm::CancellationToken& cancel,
                      const OpenRetry& retry, Step step) {
  auto result = step();
  auto delay = retry.first_delay;
  for (std::size_t attempt = 1; attempt < retry.attempts && !result && is_busy(result.error());
       ++attempt) {
    gm_log::warn(kLogTarget, "History store is locked by another process; retrying",
                 {{"operation", "history_open"},
                  {"step", what},
                  {"attempt", attempt},
                  {"delay_ms", static_cast<std::uint64_t>(delay.count())},
                  {"error", result.error().display()}});
    std::mutex mutex;
    std::condition_variable woken;
    auto registration = cancel.on_cancel([&] {
      std::lock_guard lock(mutex);
      woken.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      if (woken.wait_for(lock, delay, [&] { return cancel.is_cancelled(); })) break;
    }
    result = step();
    delay = std::min(delay * 2, retry.max_delay);
  }
  return result;
}

// Files a save killed half-way left behind: nothing else would ever remove them.
void sweep_orphans(store::HistoryDatabase& database) {
  auto swept = database.remove_orphan_files(store::kOrphanMinAge);
  if (!swept) {
    gm_log::warn(kLogTarget, "History orphan files could not be removed",
                 {{"operation", "history_orphan_sweep"}, {"error", swept.error().display()}});
  } else if (*swept > 0) {
    gm_log::info(kLogTarget, "Removed orphaned history files",
                 {{"operation", "history_orphan_sweep"}, {"file_count", *swept}});
  }
}

}  // namespace

HistoryOpenOutcome open_history_store(const std::filesystem::path& settings_path,
                                      bool sample_history, const velm::CancellationToken& cancel,
                                      const OpenRetry& retry) {
  // A bare file name has an empty parent (the working directory); a root has none at all.
  if (settings_path.empty() || !settings_path.has_relative_path() ||
      !settings_path.has_filename()) {
    gm_log::error(kLogTarget, "History store has no app data directory",
                  {{"operation", "history_open"}, {"settings_path", settings_path.string()}});
    return {{}, "Settings path has no app data directory.", nullptr};
  }
  const std::filesystem::path history_dir = settings_path.parent_path() / "history";
  const auto start = std::chrono::steady_clock::now();

  using Opened = std::expected<std::unique_ptr<store::HistoryDatabase>, store::HistoryError>;
  const auto open_with = [&](auto open) {
    return retry_while_busy("open", cancel, retry, [&]() -> Opened {
      auto database = open(history_dir, store::kRetentionLimit);
      if (!database) return std::unexpected(database.error());
      if (auto schema = (*database)->initialize_schema(); !schema)
        return std::unexpected(schema.error());
      return std::move(*database);
    });
  };
  auto opened = [&]() -> Opened {
    for (const auto& dir :
         {history_dir, history_dir / store::kCaptureFolder, history_dir / store::kThumbnailFolder})
      if (auto made = make_folder(dir); !made) return std::unexpected(made.error());
    return open_with(&store::HistoryDatabase::open);
  }();
  // A folder that cannot be written (a read-only mount, a restored or shared home) still shows
  // the history it holds: SQLite cannot open a WAL database there for writing, nor its folders be
  // made private, but the entries can be read.
  if (!opened && cannot_write(opened.error()) &&
      std::filesystem::exists(history_dir / store::kDatabaseFile)) {
    auto read_only = open_with(&store::HistoryDatabase::open_read_only);
    if (read_only) {
      gm_log::warn(kLogTarget, "History store opened read-only",
                   {{"operation", "history_open"},
                    {"path", history_dir.string()},
                    {"error", opened.error().display()}});
      opened = std::move(read_only);
    }
  }
  if (!opened) {
    gm_log::error(kLogTarget, "History store failed to open",
                  {{"operation", "history_open"},
                   {"path", history_dir.string()},
                   {"elapsed_ms", elapsed_ms(start)},
                   {"error", opened.error().display()}});
    return {{}, opened.error().display(), nullptr};
  }

  std::shared_ptr<store::HistoryDatabase> database = std::move(*opened);
  const bool read_only = database->read_only();
  if (sample_history && !read_only) {
    if (auto seeded = fixture::seed_sample_history(*database); !seeded)
      gm_log::warn(kLogTarget, "Sample history fixture seed failed",
                   {{"operation", "history_fixture_seed"}, {"error", seeded.error().display()}});
  }
  auto entries = retry_while_busy("load", cancel, retry, [&] { return database->load_entries(); });
  if (!read_only) sweep_orphans(*database);
  if (!entries) {
    gm_log::error(kLogTarget, "History entries failed to load",
                  {{"operation", "history_open"},
                   {"path", history_dir.string()},
                   {"elapsed_ms", elapsed_ms(start)},
                   {"error", entries.error().display()}});
    return {{}, entries.error().display(), std::move(database)};
  }
  gm_log::info(kLogTarget, "History store opened",
               {{"operation", "history_open"},
                {"path", history_dir.string()},
                {"elapsed_ms", elapsed_ms(start)},
                {"entry_count", entries->size()},
                {"read_only", read_only}});
  return {std::move(*entries), std::nullopt, std::move(database)};
}

std::string language_pair_label(std::string_view source_language,
                                std::string_view target_language) {
  return fmt::format("{} to {}", gm_dictionary::SupportedLanguage::display_name(source_language),
                     gm_dictionary::SupportedLanguage::display_name(target_language));
}

}  // namespace glimmary::history::lifecycle
