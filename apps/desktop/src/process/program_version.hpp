#pragma once

// The version this program is. The build stamps `build::kVersion` into the executable's identity
// section, and a release installer may carry the same program re-stamped with its release's
// version; so the running program reads its version back from its own section, and the title
// bar, the diagnostics, the update check and the receipt settlement all see one value.

#include <optional>
#include <string>
#include <string_view>

namespace glimmary::process::program_version {

// The version in the running executable's identity section, read once; the built-in version
// when the section cannot be read or holds no "major.minor.patch" version.
std::string_view current();

// Why current() is the built-in version instead of the section's, when it is.
const std::optional<std::string>& fallback_reason();

// The program's version, as the title bar, the start-up page and the diagnostics show it: the
// one its executable's identity section carries.
inline const std::string_view kVersion = current();

}  // namespace glimmary::process::program_version
