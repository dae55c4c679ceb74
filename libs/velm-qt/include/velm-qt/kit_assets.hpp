#pragma once

// The component kit's built-in assets: its icons, embedded at build time.

#include <cstdint>
#include <span>
#include <string_view>

namespace velm_qt {

struct KitAsset {
  std::string_view path;  // "icons/chevron-down.svg"
  std::span<const std::uint8_t> bytes;
};

// All 106 icons, sorted by path (byte order).
std::span<const KitAsset> kit_assets();

// Binary search by exact path; null when absent.
const KitAsset* find_kit_asset(std::string_view path);

}  // namespace velm_qt
