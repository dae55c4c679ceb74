// Checking pinned files on disk, and the path rule that admits catalog file names.

#include "gm-ocr/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "sha256.hpp"
#include "verify.hpp"

namespace gm_ocr::pack {
namespace detail {

namespace {

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

constexpr std::size_t kChunk = 65536;

}  // namespace

OcrError asset_error(const std::filesystem::path& shown, std::string_view detail) {
  return OcrError::model_load(fmt::format("asset {}: {}", shown.string(), detail));
}

std::expected<void, OcrError> verify_descriptor(int fd, const std::filesystem::path& shown,
                                                const Asset& asset) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(asset_error(shown, system_text(errno)));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size != asset.bytes) {
    return std::unexpected(
        asset_error(shown, fmt::format("size {}, expected {}", size, asset.bytes)));
  }
  gm_ocr::detail::Sha256 digest;
  std::vector<std::byte> buffer(kChunk);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(asset_error(shown, system_text(errno)));
    }
    if (n == 0) break;
    digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  if (digest.finish_hex() != asset.sha256) {
    return std::unexpected(asset_error(shown, "SHA-256 does not match the pinned asset"));
  }
  return {};
}

}  // namespace detail

std::expected<void, OcrError> Asset::verify(const std::filesystem::path& folder) const {
  const std::filesystem::path path = folder / file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        detail::asset_error(path, std::error_code(errno, std::generic_category()).message()));
  }
  auto result = detail::verify_descriptor(fd, path, *this);
  ::close(fd);
  return result;
}

bool is_plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return false;  // a root
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') return false;  // a drive prefix
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") return false;
    if (component == "." && first) return false;
    if (!component.empty()) first = false;
    start = end + 1;
  }
  return true;
}

}  // namespace gm_ocr::pack
