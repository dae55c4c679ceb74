#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace gm_ocr::detail {

// The whole file, or the system's error of the open or of a read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace gm_ocr::detail
