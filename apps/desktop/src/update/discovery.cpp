#include "update/discovery.hpp"

#include "net/https_download.hpp"
#include "update/recovery.hpp"
#include "util/rfc3339.hpp"

#include <gm-json/json.hpp>

#include <fmt/format.h>

#include <charconv>

namespace glimmary::update {

const gm_json::Record<ReleaseArtifactJson>& json_record(gm_json::Tag<ReleaseArtifactJson>) {
  static const gm_json::Record<ReleaseArtifactJson> record{
      "ReleaseArtifactJson",
      {gm_json::field("url", &ReleaseArtifactJson::url),
       gm_json::field("sha256", &ReleaseArtifactJson::sha256),
       gm_json::field("size_bytes", &ReleaseArtifactJson::size_bytes)}};
  return record;
}

const gm_json::Record<ReleaseContractJson>& json_record(gm_json::Tag<ReleaseContractJson>) {
  static const gm_json::Record<ReleaseContractJson> record{
      "ReleaseContractJson",
      {gm_json::field("schema", &ReleaseContractJson::schema),
       gm_json::field("version", &ReleaseContractJson::version),
       gm_json::field("published_at", &ReleaseContractJson::published_at),
       gm_json::field("artifacts", &ReleaseContractJson::artifacts)}};
  return record;
}

namespace {

constexpr std::uint32_t kContractSchema = 1;
// Releases below this version predate the update protocol and are never offered.
constexpr Version kVersionFloor{0, 18, 3};

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<Version, DiscoveryError> parse_version(std::string_view text) {
  auto invalid = [&] {
    return std::unexpected(
        DiscoveryError::of(DiscoveryError::Kind::InvalidVersion, std::string(text)));
  };
  std::uint64_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();  // exactly two dots
    const std::string_view part = rest.substr(0, dot);
    if (part.empty()) return invalid();
    for (char c : part) {
      if (c < '0' || c > '9') return invalid();
    }
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc{} || end != part.data() + part.size()) return invalid();
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::expected<UpdateArtifact, DiscoveryError> validate_artifact(const ReleaseArtifactJson& json) {
  using Kind = DiscoveryError::Kind;
  if (!json.url.starts_with("https://")) {
    return std::unexpected(
        DiscoveryError::of(Kind::InvalidContract, "artifact url must use https"));
  }
  if (!is_lower_hex_digest(json.sha256)) {
    return std::unexpected(DiscoveryError::of(
        Kind::InvalidContract, "artifact sha256 must be 64 lowercase hex characters"));
  }
  if (json.size_bytes == 0) {
    return std::unexpected(
        DiscoveryError::of(Kind::InvalidContract, "artifact size_bytes must be positive"));
  }
  if (json.size_bytes > kMaxInstallerBytes) {
    return std::unexpected(DiscoveryError::of(
        Kind::InvalidContract,
        fmt::format("artifact size_bytes must be at most {} (512 MiB)", kMaxInstallerBytes)));
  }
  return UpdateArtifact{json.url, json.sha256, json.size_bytes};
}

std::expected<std::string, DiscoveryError> fetch_release_contract(
    std::string_view url, const std::optional<std::filesystem::path>& ca_bundle) {
  net::https_download::Limits limits{
      .total_timeout_seconds = kContractTimeoutSeconds,
      .connect_timeout_seconds = kContractTimeoutSeconds,
      .head_timeout = std::chrono::seconds(kContractTimeoutSeconds),
      .headers = {fmt::format("X-Glimmary-Version: {}", kCurrentVersion),
                  fmt::format("X-Glimmary-Target: {}", kTargetTriple)},
  };
  std::string body;
  bool oversize = false;
  auto fetched = net::https_download::get(url, limits, ca_bundle, [&](std::span<const char> bytes) {
    if (body.size() + bytes.size() > kMaxContractBytes) {
      oversize = true;
      return false;
    }
    body.append(bytes.data(), bytes.size());
    return true;
  });
  if (!fetched) {
    std::string message =
        oversize ? fmt::format("release contract is larger than {} bytes", kMaxContractBytes)
                 : fetched.error().detail;
    return std::unexpected(DiscoveryError::network(std::string(url), std::move(message)));
  }
  if (!gm_json::is_valid_utf8(body)) {
    return std::unexpected(
        DiscoveryError::network(std::string(url), "stream did not contain valid UTF-8"));
  }
  return body;
}

std::expected<ReleaseContractJson, DiscoveryError> read_release_contract(std::string_view body) {
  auto contract = gm_json::from_json<ReleaseContractJson>(body);
  if (!contract) {
    return std::unexpected(
        DiscoveryError::of(DiscoveryError::Kind::InvalidJson, contract.error().display()));
  }
  return std::move(*contract);
}

UpdateStatus discover_release(const DiscoveryRequest& request) {
  using Kind = DiscoveryError::Kind;
  auto failed = [](DiscoveryError error) { return status::DiscoveryFailed{std::move(error)}; };

  std::optional<std::string> earlier;
  if (request.acknowledge_failure) {
    earlier = acknowledge_failed_attempt(request.data_dir, request.shown_failure);
  }
  if (!earlier) earlier = handoff::read_unfinished_update(request.data_dir);
  if (earlier) return status::InstallFailed{std::move(*earlier), download_page_url()};

  auto body = fetch_release_contract(request.contract_url, request.ca_bundle);
  if (!body) return failed(std::move(body.error()));
  auto contract = read_release_contract(*body);
  if (!contract) return failed(std::move(contract.error()));
  if (contract->schema != kContractSchema) {
    return failed(DiscoveryError::of(
        Kind::InvalidContract,
        fmt::format("schema must be {}, got {}", kContractSchema, contract->schema)));
  }
  if (auto published = util::rfc3339::parse(contract->published_at); !published) {
    return failed(DiscoveryError::of(
        Kind::InvalidContract,
        fmt::format("published_at must be an RFC3339 timestamp: {}", published.error().display())));
  }
  auto current = parse_version(request.current_version);
  if (!current) return failed(std::move(current.error()));
  auto release = parse_version(contract->version);
  if (!release) return failed(std::move(release.error()));
  if (is_known_target(request.target_triple) && *release < kVersionFloor) return status::Current{};
  if (!(*release > *current)) return status::Current{};

  const auto found = contract->artifacts.find(request.target_triple);
  if (found == contract->artifacts.end()) {
    return failed(DiscoveryError::of(Kind::MissingTarget, request.target_triple));
  }
  auto artifact = validate_artifact(found->second);
  if (!artifact) return failed(std::move(artifact.error()));
  return status::Available{
      UpdateAvailable{contract->version, request.target_triple, std::move(*artifact)}};
}

}  // namespace glimmary::update
