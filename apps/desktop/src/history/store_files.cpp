/*
 * Turns stored image names into paths and changes the files behind them. A name passes validation
 * before it is joined to the history folder, and new content goes to a temporary file that
 * replaces its target only once it is completely written. Failures of system calls come back as Io
 * errors, refused names as InvalidEntry.
 */
#include "history/store_files.hpp"

#include "history/store_answer.hpp"
#include "util/files.hpp"

#include <gm-json/writer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace glimmary::history::store {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<void, HistoryError> validate_image_filename(std::string_view filename) {
  for (const char c : filename) {
    if (c == '\0' || c == '/' || c == '\\' || c == ':')
      return std::unexpected(
          HistoryError::invalid_entry("filename must be one portable path component"));
  }
  // White space is matched by code point, not by byte, since some of it takes up to three bytes in
  // UTF-8.
  std::size_t length = 0;
  bool padded = starts_with_white_space(filename, length);
  // White space at the end: look at the last code point's start.
  for (std::size_t back = 1; !padded && back <= 3 && back <= filename.size(); ++back) {
    // Tries tails of one, two and three bytes; a match must fill the whole tail. For a name ending
    // in U+3000 (E3 80 80) only the three-byte tail matches.
    const auto tail = filename.substr(filename.size() - back);
    if (starts_with_white_space(tail, length) && length == back) padded = true;
  }
  if (padded)
    return std::unexpected(
        HistoryError::invalid_entry("filename must be one portable path component"));
  // An empty name passes the checks above and is refused here.
  if (!filename.ends_with(".webp"))
    return std::unexpected(
        HistoryError::invalid_entry("history image filename must end with .webp"));
  return {};
}

std::expected<fs::path, HistoryError> capture_path(const fs::path& history_dir,
                                                   std::string_view filename) {
  if (auto valid = validate_image_filename(filename); !valid) return std::unexpected(valid.error());
  // Validation has to come first: joining an absolute path with "/" would discard history_dir
  // altogether.
  return history_dir / kCaptureFolder / filename;
}

std::expected<fs::path, HistoryError> thumbnail_path(const fs::path& history_dir,
                                                     std::string_view filename) {
  if (auto valid = validate_image_filename(filename); !valid) return std::unexpected(valid.error());
  return history_dir / kThumbnailFolder / filename;
}

std::expected<void, HistoryError> write_file_atomically(const fs::path& target,
                                                        std::span<const std::uint8_t> bytes) {
  std::string name = target.filename().string();
  if (name.empty() || !gm_json::is_valid_utf8(name)) name = "history-file";
  // Same folder as the target, so the rename stays within one file system. "a.webp" written by
  // process 42 goes through "a.webp.42.tmp".
  const fs::path temporary =
      target.parent_path() / (name + "." + std::to_string(::getpid()) + ".tmp");

  const auto fail = [&temporary](std::error_code error) -> std::expected<void, HistoryError> {
    (void)remove_file_if_present(temporary);
    return std::unexpected(HistoryError::io(error));
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_error());
  // A reused temporary file keeps its old mode; captures are private whatever it was.
  if (::fchmod(fd, 0600) != 0) {
    // errno is saved before close(), which may overwrite it.
    const auto error = last_error();
    ::close(fd);
    return fail(error);
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal interrupted the call before a byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      return fail(error);
    }
    // write() may take less than asked: if 6 of 10 bytes went, the next round starts at offset 6
    // with 4 left.
    written += static_cast<std::size_t>(n);
  }
  // close() can still report a failed write, so the rename waits for its success.
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

std::expected<void, HistoryError> remove_file_if_present(const fs::path& path) {
  // ENOENT also covers a missing parent folder.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(HistoryError::io(last_error()));
}

std::expected<void, HistoryError> reset_directory(const fs::path& dir) {
  std::error_code error;
  fs::remove_all(dir, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(HistoryError::io(error));
  if (auto made = util::files::create_private_dirs(dir))
    return std::unexpected(HistoryError::io(made));
  return {};
}

std::string format_captured_at(util::rfc3339::UtcTime time) {
  return util::rfc3339::format_utc(time, "+00:00");
}

}  // namespace glimmary::history::store
