#include "util/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>

namespace glimmary::util::files {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string random_letters() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[pick(engine)]);
  return out;
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? std::error_code()
                                 : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return {errno, std::system_category()};
  auto parent = dir.parent_path();
  if (parent != dir) {
    if (auto error = create_private_dirs(parent)) return error;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  if (::stat(dir.c_str(), &info) != 0) return {errno, std::system_category()};
  return S_ISDIR(info.st_mode) ? std::error_code()
                               : std::make_error_code(std::errc::not_a_directory);
}

std::expected<TemporaryFile, std::error_code> TemporaryFile::create(
    const std::filesystem::path& folder, std::string_view stem, std::string_view suffix) {
  std::string name = std::string(stem) + ".XXXXXX" + std::string(suffix);
  std::string pattern = folder.empty() ? name : (folder / name).string();
  // O_CREAT | O_EXCL with mode 0600: a name that is taken, a link included, is never opened.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  TemporaryFile file(fd, std::filesystem::path(pattern));
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::unlink(file.path_.c_str());
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
}

int TemporaryFile::write_all(std::string_view bytes) const {
  return files::write_all(fd_, bytes);
}

int TemporaryFile::sync_and_close() {
  int error = ::fsync(fd_) != 0 ? errno : 0;
  if (::close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace glimmary::util::files
