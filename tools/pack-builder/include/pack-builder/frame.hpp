#pragma once

// The compressed starter frame and the figures the program checks it against.

#include "pack-builder/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace gm_pack_builder {

struct FileFigures {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex characters
};

std::expected<FileFigures, BuildError> file_figures(const std::filesystem::path& path);

// Compresses a file into one zstd frame with its content size and checksum in the frame, a
// 4 MiB window, written to a temporary and renamed into place.
std::expected<void, BuildError> compress_frame(const std::filesystem::path& input,
                                               const std::filesystem::path& output, int level);

// A C++ header with the sizes and digests of the pack and its frame, rewritten only when its
// text changes so that an unchanged pack recompiles nothing.
std::expected<void, BuildError> write_figures_header(const std::filesystem::path& path,
                                                     const FileFigures& pack,
                                                     const FileFigures& frame);

}  // namespace gm_pack_builder
