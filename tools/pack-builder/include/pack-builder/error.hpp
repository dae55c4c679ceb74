#pragma once

// The one error of the pack builder: what failed, as a sentence for the build log.

#include <string>

namespace gm_pack_builder {

struct BuildError {
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const BuildError&, const BuildError&) = default;
};

}  // namespace gm_pack_builder
