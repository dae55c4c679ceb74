#pragma once

// The asset source of the application: the program's own embedded files first, then the
// component kit's built-in icons. Nothing is read from disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::ui::kit::assets {

struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

class EmbeddedAssets {
 public:
  // `kit` is the component kit's table, sorted by path.
  explicit EmbeddedAssets(std::span<const AssetEntry> kit = {});

  // The bytes (no copy), nothing for an empty path, or the could-not-find error text.
  std::expected<std::optional<std::span<const std::uint8_t>>, std::string> load(
      std::string_view path) const;
  // Paths beginning with the prefix: the kit's first, then the program's, each in table order.
  std::vector<std::string> list(std::string_view prefix) const;

  static std::span<const AssetEntry> program_assets();

 private:
  std::span<const AssetEntry> kit_;
};

}  // namespace glimmary::ui::kit::assets
