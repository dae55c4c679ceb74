#pragma once

// The dictionary catalog: every pack the program can install. One catalog is built in; a
// development catalog file can replace it for scans and installs. Every read checks the whole
// text again, and a catalog is taken whole or not at all.

#include "dictionary/runtime/error.hpp"
#include "util/unicode_text.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace glimmary::dictionary::runtime {

// The download server of the published packs; a setting of the build (loopback in test builds).
inline constexpr std::string_view kDictionaryDownloadHost = GLIMMARY_DICTIONARY_DOWNLOAD_HOST;

inline constexpr std::string_view kEmbeddedCatalogLabel = "embedded dictionary catalog";
inline constexpr std::int64_t kCatalogSchemaVersion = 4;
inline constexpr std::string_view kStarterPackId = "glimmary-en-en";

// Stands in for the digests of packs whose release figures this build does not carry; a release
// build fills the real ones. No file has this digest, so such a pack never verifies.
inline constexpr std::string_view kPlaceholderDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct DictionaryCatalogPack {
  std::string id;
  std::string title;
  std::string source_language;
  std::string target_language;
  std::uint64_t size_bytes = 0;
  std::string sha256_hex;
  std::uint64_t compressed_size_bytes = 0;
  std::string compressed_sha256_hex;
  std::string compressed_download_url;
  std::string updated_at;

  friend bool operator==(const DictionaryCatalogPack&, const DictionaryCatalogPack&) = default;
};

// False for a pack whose download or pack digest is the placeholder: its download can never be
// verified, so it is not offered for install.
bool digests_published(const DictionaryCatalogPack& pack);

// The packs of a catalog text in text order, or the first failed check. Pure.
std::expected<std::vector<DictionaryCatalogPack>, DictionaryCatalogError> parse_catalog(
    std::string_view text, const std::filesystem::path& label);

// The built-in catalog text: CRLF line ends, two-space indents. The starter entry carries the
// figures of the embedded frame when the executable handed one over.
std::string embedded_catalog_text();

// parse_catalog of the built-in text, labelled "embedded dictionary catalog".
std::expected<std::vector<DictionaryCatalogPack>, DictionaryCatalogError> embedded_catalog();

// The built-in catalog without a path; else the file, read whole as UTF-8 and labelled by its path.
std::expected<std::vector<DictionaryCatalogPack>, DictionaryCatalogError> load_catalog(
    const std::optional<std::filesystem::path>& catalog_path);

// Helpers shared by the install pipeline and the scan.
bool is_valid_pack_id(std::string_view id);
using util::unicode_text::is_blank;
using util::unicode_text::is_valid_utf8;
using util::unicode_text::trim_white_space;
// The whole file, or the error of its open or a read (a folder fails with "Is a directory").
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);
// An RFC 3339 date-time with offset ("T" or "t" between date and time, "Z" or "z" for UTC).
bool is_rfc3339(std::string_view text);

}  // namespace glimmary::dictionary::runtime
