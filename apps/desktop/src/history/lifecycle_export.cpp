#include "history/lifecycle_export.hpp"

#include "util/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace glimmary::history::lifecycle {
namespace {

std::string system_text(int error) {
  return std::system_category().message(error);
}

template <class Entry>
std::expected<std::vector<Entry>, std::string> loaded(
    std::expected<std::vector<Entry>, store::HistoryError> entries) {
  if (!entries) return std::unexpected(entries.error().display());
  if (entries->empty()) return std::unexpected(std::string(kNoEntriesToExport));
  return std::move(*entries);
}

}  // namespace

std::expected<void, std::string> write_export_file(const std::filesystem::path& destination,
                                                   std::string_view bytes) {
  auto failed = [](int error) {
    return std::unexpected(fmt::format("failed to write history export: {}", system_text(error)));
  };
  // "{name without extension}.XXXXXX.tmp": a name that did not exist before, so no file of the
  // user's (or a link) beside the destination is ever written or renamed away; private like
  // every export. stem() keeps a leading dot (".hidden").
  auto temporary = util::files::TemporaryFile::create(destination.parent_path(),
                                                      destination.stem().string(), ".tmp");
  if (!temporary) return failed(temporary.error().value());
  // Ours alone, so it goes again when the export does not finish.
  auto discard = [&](auto failure) {
    ::unlink(temporary->path().c_str());
    return failure;
  };
  if (const int error = temporary->write_all(bytes); error != 0) return discard(failed(error));
  // On disk before the rename, so the destination never names a file whose data was lost.
  if (const int error = temporary->sync_and_close(); error != 0) return discard(failed(error));
  if (std::rename(temporary->path().c_str(), destination.c_str()) != 0) {
    return discard(
        std::unexpected(fmt::format("failed to finish history export: {}", system_text(errno))));
  }
  return {};
}

HistoryExportResult export_history(store::HistoryDatabase& database, HistoryExportFormat format,
                                   const std::filesystem::path& destination) {
  if (format == HistoryExportFormat::Anki) {
    auto entries = loaded(database.load_entries());
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (auto written = export_anki(*entries, destination); !written)
      return std::unexpected(std::move(written.error()));
    return HistoryExportSummary{destination, entries->size()};
  }
  auto entries = loaded(database.load_export_entries());
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto document = format == HistoryExportFormat::Csv ? export_csv(*entries) : export_json(*entries);
  if (!document) return std::unexpected(std::move(document.error()));
  if (auto written = write_export_file(destination, *document); !written)
    return std::unexpected(std::move(written.error()));
  return HistoryExportSummary{destination, entries->size()};
}

}  // namespace glimmary::history::lifecycle
