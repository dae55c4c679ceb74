#include "files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace glimmary::files {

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

}  // namespace glimmary::files
