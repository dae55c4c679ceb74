#pragma once

// File-system helpers shared by the modules that own user data.

#include <filesystem>
#include <system_error>

namespace glimmary::files {

// Creates the folder and its missing ancestors, each new one private to the user (0700); folders
// that already exist are left as they are. A path that names something other than a folder is
// "Not a directory".
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace glimmary::files
