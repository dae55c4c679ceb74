#pragma once

// The check of one pinned file through a descriptor the caller opened, shared by Asset::verify
// and the runtime loader (which maps the very descriptor it checked).

#include "gm-ocr/pack.hpp"

#include <expected>
#include <filesystem>

namespace gm_ocr::pack::detail {

// Size from the open file first, then SHA-256 of its bytes from offset 0 through one 64 KiB
// buffer. `shown` is the path that messages name: "asset {shown}: {detail}".
std::expected<void, OcrError> verify_descriptor(int fd, const std::filesystem::path& shown,
                                                const Asset& asset);

// "asset {path}: {detail}" as a ModelLoad error.
OcrError asset_error(const std::filesystem::path& shown, std::string_view detail);

}  // namespace gm_ocr::pack::detail
