#pragma once

// SHA-256 digests as 64 lowercase hexadecimal characters: instance identity, downloads,
// dictionary hash files and installer checks all compare these texts exactly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace glimmary::util::checksum {

std::string lower_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Reads the file to its end in 8 KiB blocks; the error is the bare I/O error of the open or a read.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// The same over an open descriptor, from its first byte (pread: its offset is left alone), so
// the bytes digested are those of the file the caller holds open.
std::expected<std::string, std::error_code> sha256_fd(int fd);

}  // namespace glimmary::util::checksum
