#pragma once

// The installation identity the earlier-attempt checks need: where the user's installation is,
// and which package the running program is.
//
// The installer records the installation folder in a registration file,
// "$XDG_CONFIG_HOME/glimmary/installation" (else "~/.config/glimmary/installation"), whose text is
// the folder; the installed executable is "glimmary" in it. The running program's package identity
// is its own version string and target, fixed when it was built.

#include "update/store.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace glimmary::update::installer {

namespace fs = std::filesystem;

inline constexpr std::string_view kExecutableName = "glimmary";
inline constexpr std::string_view kAppPackage = "app-v1";

struct PackageIdentity {
  std::string product_name;
  std::string product_version;
  std::string target;
  std::string product;
  std::string package;
};

// The registration file's path for this environment (absent when neither variable helps).
std::expected<fs::path, std::string> registration_path();

// The canonical path of the installed executable, or an error text.
std::expected<fs::path, std::string> installed_executable();

// The identity of the program that is running.
PackageIdentity running_package_identity();

// Compares in the order product, version, target, package; the first difference is the error.
std::expected<void, std::string> verify_package_identity(const PackageIdentity& identity,
                                                         std::string_view version,
                                                         std::string_view target,
                                                         std::string_view package);

// The running executable, resolved through /proc/self/exe.
std::expected<fs::path, std::string> running_executable();

}  // namespace glimmary::update::installer
