#include "process/program_version.hpp"

#include "update/discovery.hpp"
#include "update/installer.hpp"

#include <glimmary/build_identity.hpp>

namespace glimmary::process::program_version {

namespace {

struct Resolved {
  std::string version;
  std::optional<std::string> fallback_reason;
};

Resolved resolve() {
  auto identity = update::installer::running_package_identity();
  if (!identity) return {std::string(build::kVersion), std::move(identity.error())};
  if (auto parsed = update::parse_version(identity->product_version); !parsed) {
    return {std::string(build::kVersion), parsed.error().display()};
  }
  return {std::move(identity->product_version), std::nullopt};
}

// Function-local, so a reader during another unit's static initialisation still finds it.
const Resolved& resolved() {
  static const Resolved value = resolve();
  return value;
}

}  // namespace

std::string_view current() {
  return resolved().version;
}

const std::optional<std::string>& fallback_reason() {
  return resolved().fallback_reason;
}

}  // namespace glimmary::process::program_version
