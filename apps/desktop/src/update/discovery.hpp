#pragma once

// Release discovery: is there a newer release for this machine, and which installer belongs to
// it? Earlier update attempts that the user must see come first; then the release contract is
// fetched over HTTPS, read strictly and compared with the running version.

#include "update/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::update {

// The contract body may hold at most this many bytes; anything larger is refused unread.
inline constexpr std::size_t kMaxContractBytes = 1 << 20;
inline constexpr long kContractTimeoutSeconds = 10;

struct DiscoveryRequest {
  std::filesystem::path data_dir;
  std::string current_version;
  std::string contract_url;
  std::string target_triple;
  bool acknowledge_failure = false;
  std::optional<std::filesystem::path> ca_bundle;
  // The failure shown when the user chose "Check again".
  std::optional<std::string> shown_failure;
};

struct ReleaseArtifactJson {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct ReleaseContractJson {
  std::uint32_t schema = 0;
  std::string version;
  std::string published_at;
  std::map<std::string, ReleaseArtifactJson> artifacts;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Never fails: every problem is one of Current, Available, InstallFailed, DiscoveryFailed.
UpdateStatus discover_release(const DiscoveryRequest& request);

// GET with "X-Glimmary-Version" and "X-Glimmary-Target", 10 s for the whole request.
std::expected<std::string, DiscoveryError> fetch_release_contract(
    std::string_view url, const std::optional<std::filesystem::path>& ca_bundle = std::nullopt);

// The strict reader; the error is InvalidJson with the reader's detail and position.
std::expected<ReleaseContractJson, DiscoveryError> read_release_contract(std::string_view body);

// "major.minor.patch" of unsigned decimal numbers; the error carries the whole text.
std::expected<Version, DiscoveryError> parse_version(std::string_view text);

std::expected<UpdateArtifact, DiscoveryError> validate_artifact(const ReleaseArtifactJson& json);

}  // namespace glimmary::update
