#pragma once

// The English starter pack embedded in the executable as one zstd frame. Only the `glimmary`
// executable links the frame; it hands it over here before the application starts, so test
// binaries stay small and use fixture packs instead.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace glimmary::dictionary::starter_pack {

struct StarterPackInfo {
  std::uint64_t compressed_size = 0;  // bytes of the zstd frame
  std::string compressed_sha256;      // 64 lowercase hex characters
  std::uint64_t size = 0;             // bytes of the pack database
  std::string sha256;                 // 64 lowercase hex characters
};

struct EmbeddedStarter {
  std::span<const std::uint8_t> frame;
  StarterPackInfo info;
};

// Called once by main, before the application starts; tests may call it with a fixture frame.
void install_embedded(EmbeddedStarter starter);

// The installed frame and its figures, or nothing (a binary without the embedded pack).
const std::optional<EmbeddedStarter>& embedded();

}  // namespace glimmary::dictionary::starter_pack
