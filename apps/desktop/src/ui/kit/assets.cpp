#include "ui/kit/assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "embedded_assets.inc"

namespace glimmary::ui::kit::assets {

EmbeddedAssets::EmbeddedAssets(std::span<const AssetEntry> kit) : kit_(kit) {}

std::span<const AssetEntry> EmbeddedAssets::program_assets() {
  return std::span<const AssetEntry>(generated::kProgramAssets, generated::kCount);
}

std::expected<std::optional<std::span<const std::uint8_t>>, std::string> EmbeddedAssets::load(
    std::string_view path) const {
  for (const auto& entry : program_assets()) {
    if (entry.path == path) return entry.bytes;
  }
  if (path.empty()) return std::nullopt;
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  auto it = std::lower_bound(kit_.begin(), kit_.end(), slashed,
                             [](const AssetEntry& e, const std::string& p) { return e.path < p; });
  if (it != kit_.end() && it->path == slashed) return it->bytes;
  return std::unexpected(fmt::format("could not find asset at path \"{}\"", slashed));
}

std::vector<std::string> EmbeddedAssets::list(std::string_view prefix) const {
  std::vector<std::string> paths;
  for (const auto& entry : kit_) {
    if (entry.path.starts_with(prefix)) paths.emplace_back(entry.path);
  }
  for (const auto& entry : program_assets()) {
    if (entry.path.starts_with(prefix)) paths.emplace_back(entry.path);
  }
  return paths;
}

}  // namespace glimmary::ui::kit::assets
