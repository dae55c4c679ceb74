#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <span>
#include <string>

namespace gm_ocr::detail {

// Tensor dimensions as a bracketed list: "[1, 1, 64, 64]".
inline std::string shape_text(std::span<const std::int64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

}  // namespace gm_ocr::detail
