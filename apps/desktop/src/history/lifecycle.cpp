#include "history/lifecycle.hpp"

#include "history/fixture.hpp"

#include <gm-dictionary/language.hpp>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <chrono>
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

std::expected<void, store::HistoryError> make_folder(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(store::HistoryError::io(error));
  return {};
}

}  // namespace

HistoryOpenOutcome open_history_store(const std::filesystem::path& settings_path,
                                      bool sample_history) {
  // A bare file name has an empty parent (the working directory); a root has none at all.
  if (settings_path.empty() || !settings_path.has_relative_path() ||
      !settings_path.has_filename()) {
    gm_log::error(kLogTarget, "History store has no app data directory",
                  {{"operation", "history_open"}, {"settings_path", settings_path.string()}});
    return {{}, "Settings path has no app data directory.", nullptr};
  }
  const std::filesystem::path history_dir = settings_path.parent_path() / "history";
  const auto start = std::chrono::steady_clock::now();

  auto opened =
      [&]() -> std::expected<std::unique_ptr<store::HistoryDatabase>, store::HistoryError> {
    for (const auto& dir :
         {history_dir, history_dir / store::kCaptureFolder, history_dir / store::kThumbnailFolder})
      if (auto made = make_folder(dir); !made) return std::unexpected(made.error());
    auto database = store::HistoryDatabase::open(history_dir);
    if (!database) return std::unexpected(database.error());
    if (auto schema = (*database)->initialize_schema(); !schema)
      return std::unexpected(schema.error());
    return std::move(*database);
  }();
  if (!opened) {
    gm_log::error(kLogTarget, "History store failed to open",
                  {{"operation", "history_open"},
                   {"path", history_dir.string()},
                   {"elapsed_ms", elapsed_ms(start)},
                   {"error", opened.error().display()}});
    return {{}, opened.error().display(), nullptr};
  }

  std::shared_ptr<store::HistoryDatabase> database = std::move(*opened);
  if (sample_history) {
    if (auto seeded = fixture::seed_sample_history(*database); !seeded)
      gm_log::warn(kLogTarget, "Sample history fixture seed failed",
                   {{"operation", "history_fixture_seed"}, {"error", seeded.error().display()}});
  }
  auto entries = database->load_entries();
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
                {"entry_count", entries->size()}});
  return {std::move(*entries), std::nullopt, std::move(database)};
}

std::string language_pair_label(std::string_view source_code, std::string_view target_code) {
  return fmt::format("{} to {}", gm_dictionary::SupportedLanguage::display_name(source_code),
                     gm_dictionary::SupportedLanguage::display_name(target_code));
}

}  // namespace glimmary::history::lifecycle
