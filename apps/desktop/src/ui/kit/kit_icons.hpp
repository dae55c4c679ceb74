#pragma once

// The component kit's built-in icons in the form of the application's asset table.

#include "ui/kit/assets.hpp"

#include <span>

namespace glimmary::ui {

// The kit's 106 icons, sorted by path, for EmbeddedAssets.
std::span<const ui::kit::assets::AssetEntry> kit_icons();

}  // namespace glimmary::ui
