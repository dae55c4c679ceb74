#pragma once

// File-system helpers shared by the modules that own user data.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace glimmary::util::files {

// Creates the folder and its missing ancestors, each new one private to the user (0700); folders
// that already exist are left as they are. A path that names something other than a folder is
// "Not a directory".
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Writes every byte to `fd`, again after an interrupted write; the error number of a failure,
// else 0.
int write_all(int fd, std::string_view bytes);

// Six random letters and digits, for a temporary file's name that no other writer picks.
std::string random_letters();

// A new file "{stem}.XXXXXX{suffix}" in `folder` (the working folder when empty), the X's six
// random letters and digits: created exclusively, so it is never a file that existed before
// and never reached through a symbolic link, and readable and writable by the user alone. The
// descriptor is closed with the object; the file stays.
class TemporaryFile {
 public:
  static std::expected<TemporaryFile, std::error_code> create(const std::filesystem::path& folder,
                                                              std::string_view stem,
                                                              std::string_view suffix);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes every byte; the error number of a failure, else 0.
  int write_all(std::string_view bytes) const;
  // Flushes the data to the disk and closes the descriptor; the error number of the first
  // failure, else 0.
  int sync_and_close();

 private:
  TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace glimmary::util::files
