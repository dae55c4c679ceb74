#include "history/lifecycle_export.hpp"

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

// Closes the descriptor unless it was closed (and its result checked) already.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::expected<void, std::string> write_all(const std::filesystem::path& path,
                                           std::string_view bytes) {
  auto failed = [](int error) {
    return std::unexpected(fmt::format("failed to write history export: {}", system_text(error)));
  };
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failed(errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // On disk before the rename, so the destination never names a file whose data was lost.
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (fd.close() != 0) return failed(errno);
  return {};
}

template <class Entry>
std::expected<std::vector<Entry>, std::string> loaded(
    std::expected<std::vector<Entry>, store::HistoryError> entries) {
  if (!entries) return std::unexpected(entries.error().display());
  if (entries->empty()) return std::unexpected(std::string(kNoEntriesToExport));
  return std::move(*entries);
}

}  // namespace

std::filesystem::path temporary_export_path(const std::filesystem::path& destination) {
  std::filesystem::path temporary = std::filesystem::path(destination).replace_extension("tmp");
  // A destination that already ends in .tmp must not be written in place.
  if (temporary == destination) temporary += ".tmp";
  return temporary;
}

std::expected<void, std::string> write_export_file(const std::filesystem::path& destination,
                                                   std::string_view bytes) {
  const std::filesystem::path temporary = temporary_export_path(destination);
  if (auto written = write_all(temporary, bytes); !written) return written;
  if (std::rename(temporary.c_str(), destination.c_str()) != 0)
    return std::unexpected(fmt::format("failed to finish history export: {}", system_text(errno)));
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
