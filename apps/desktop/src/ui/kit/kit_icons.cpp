#include "ui/kit/kit_icons.hpp"

#include <velm-qt/kit_assets.hpp>

#include <vector>

namespace glimmary::ui {

std::span<const ui::kit::assets::AssetEntry> kit_icons() {
  static const std::vector<ui::kit::assets::AssetEntry> table = [] {
    std::vector<ui::kit::assets::AssetEntry> out;
    for (const velm_qt::KitAsset& asset : velm_qt::kit_assets()) {
      out.push_back({asset.path, asset.bytes});
    }
    return out;
  }();
  return table;
}

}  // namespace glimmary::ui
