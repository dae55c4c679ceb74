#pragma once

// The component kit's built-in icons in the form of the application's asset table.

#include "assets.hpp"

#include <span>

namespace glimmary::ui {

// The kit's 106 icons, sorted by path, for EmbeddedAssets.
std::span<const assets::AssetEntry> kit_icons();

}  // namespace glimmary::ui
