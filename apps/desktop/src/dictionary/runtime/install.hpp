#pragma once

// The pack install pipeline: one catalog entry becomes a checked pack file and its hash file in
// the packs folder. Nothing is moved into place before its size and SHA-256 are checked, and a
// failed update leaves the installed pack as it was.

#include "dictionary/runtime/catalog.hpp"
#include "dictionary/runtime/error.hpp"

#include "gm-dictionary/pack.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::dictionary::runtime {

inline constexpr std::string_view kPackExtension = "glimmarydict";
inline constexpr std::size_t kCopyChunkBytes = 65536;
inline constexpr std::size_t kDecodeOutputBytes = 8192;

enum class DictionaryInstallPhase : std::uint8_t {
  Downloading = 0,
  VerifyingDownload = 1,
  PreparingPack = 2,
  VerifyingPack = 3,
  Installing = 4,
};

// "Downloading", "Verifying download", "Preparing pack", "Verifying pack", "Installing".
std::string_view phase_label(DictionaryInstallPhase phase);

// (phase, bytes done); called on the installing thread.
using InstallProgress = std::function<void(DictionaryInstallPhase, std::uint64_t)>;

struct DictionaryPackSource {
  struct Embedded {
    bool operator==(const Embedded&) const = default;
  };
  struct LocalFile {
    std::filesystem::path path;
    bool operator==(const LocalFile&) const = default;
  };
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  std::variant<Embedded, LocalFile, Url> value;
  bool operator==(const DictionaryPackSource&) const = default;
};

struct DictionaryInstallPlan {
  std::string id;
  std::string title;
  std::string source_language;
  std::string target_language;
  std::string sha256_hex;
  std::string compressed_sha256_hex;
  std::string compressed_download_url;
  std::string updated_at;
  DictionaryPackSource source;
  std::uint64_t size_bytes = 0;
  std::uint64_t compressed_size_bytes = 0;

  DictionaryCatalogPack catalog_pack() const;
  bool operator==(const DictionaryInstallPlan&) const = default;
};

// Settings of the HTTPS client. The defaults are the system's trust store; tests pass the
// certificate of their own loopback authority.
struct DownloadOptions {
  std::optional<std::filesystem::path> ca_bundle;
};

struct OpenedPack {
  gm_dictionary::DictionaryPack pack;
  std::filesystem::path path;
};

// "{id}.glimmarydict" in the folder.
std::filesystem::path pack_path(const std::filesystem::path& packs_folder, std::string_view id);
// The pack path with ".sha256" appended to its name.
std::filesystem::path hash_sidecar_path(const std::filesystem::path& pack);
// Siblings of the target named with ".tmp" / ".zst.tmp" appended.
std::filesystem::path temp_pack_path(const std::filesystem::path& target);
std::filesystem::path temp_download_path(const std::filesystem::path& target);

// Where the compressed pack comes from: beside a development catalog, the embedded frame for the
// starter pack, else the download URL.
std::expected<DictionaryInstallPlan, DictionaryCatalogError> install_plan(
    const DictionaryCatalogPack& pack, const std::optional<std::filesystem::path>& catalog_path);

// Blocking. Fetches, verifies, unpacks, verifies again and moves the pack into place, then writes
// its hash file. Holds the packs-folder lock throughout.
std::expected<void, DictionaryCatalogError> install_pack(const DictionaryInstallPlan& plan,
                                                         const std::filesystem::path& packs_folder,
                                                         const InstallProgress& progress,
                                                         const DownloadOptions& options = {});

// A missing file counts as removed.
std::expected<void, DictionaryCatalogError> remove_file_if_present(
    const std::filesystem::path& path);

// Copies a local compressed pack; stops one byte past the plan's compressed size.
std::expected<void, DictionaryCatalogError> install_local_file(
    std::string_view url, const std::filesystem::path& source,
    const std::filesystem::path& destination, const DictionaryInstallPlan& plan,
    const InstallProgress& progress);

// Size first (no hashing of a file of the wrong size), then the exact lower-case digest.
std::expected<void, DictionaryCatalogError> verify_file(std::string_view pack_id,
                                                        const std::filesystem::path& path,
                                                        std::uint64_t expected_size,
                                                        std::string_view expected_sha256);

// Unpacks a zstd stream (one or more frames). Writes at most `max_output_bytes`, so a stream
// that unpacks to more than its catalog size stops there and fails the size check that follows.
std::expected<void, DictionaryCatalogError> decompress_pack(const std::filesystem::path& from,
                                                            const std::filesystem::path& to,
                                                            std::uint64_t max_output_bytes);

// Size and digest of the file, then its meta data against the catalog pack.
std::expected<void, DictionaryCatalogError> validate_pack_meta(const DictionaryCatalogPack& pack,
                                                               const std::filesystem::path& path);

// Failures are logged, never returned: a missing hash file only costs the scan its digest.
void write_hash_sidecar(const std::filesystem::path& pack, std::string_view sha256_hex);

std::expected<OpenedPack, gm_dictionary::DictionaryPackError> open_pack(
    const std::filesystem::path& path);

}  // namespace glimmary::dictionary::runtime
