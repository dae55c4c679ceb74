#include "velm-qt/kit_assets.hpp"

#include <algorithm>

#include "kit_icons.inc"

namespace velm_qt {

std::span<const KitAsset> kit_assets() {
  return generated::kKitIcons;
}

const KitAsset* find_kit_asset(std::string_view path) {
  const auto table = kit_assets();
  const auto it =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const KitAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace velm_qt
