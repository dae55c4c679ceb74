#include "update/installer.hpp"

#include "update/handoff.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace glimmary::update::installer {

namespace {

std::string trim_quotes_and_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<fs::path, std::string> registration_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && fs::path(config).is_absolute())
    return fs::path(config) / "glimmary" / "installation";
  const char* home = std::getenv("HOME");
  if (home && fs::path(home).is_absolute()) {
    return fs::path(home) / ".config" / "glimmary" / "installation";
  }
  return std::unexpected(std::string(
      "Cannot locate the current-user Glimmary installation: neither XDG_CONFIG_HOME nor HOME is "
      "an absolute path"));
}

std::expected<fs::path, std::string> installed_executable() {
  auto path = registration_path();
  if (!path) return std::unexpected(std::move(path.error()));
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("Cannot locate the current-user Glimmary installation: {}",
                                       handoff::os_error_text(errno ? errno : ENOENT)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string folder = trim_quotes_and_newlines(text.str());
  if (folder.empty() || folder.find('\0') != std::string::npos ||
      folder.find('\n') != std::string::npos) {
    return std::unexpected(std::string("Invalid Glimmary installation registration."));
  }
  std::error_code ec;
  fs::path executable = fs::canonical(fs::path(folder) / kExecutableName, ec);
  if (ec) {
    return std::unexpected(fmt::format("Cannot resolve the installed Glimmary: {}",
                                       handoff::os_error_text(ec.value())));
  }
  return executable;
}

PackageIdentity running_package_identity() {
  return PackageIdentity{"Glimmary", std::string(kCurrentVersion), std::string(kTargetTriple),
                         "full-v1", std::string(kAppPackage)};
}

std::expected<void, std::string> verify_package_identity(const PackageIdentity& identity,
                                                         std::string_view version,
                                                         std::string_view target,
                                                         std::string_view package) {
  if (identity.product_name != "Glimmary" || identity.product != "full-v1") {
    return std::unexpected(std::string("The update is not a Glimmary full-product package."));
  }
  if (identity.product_version != version) {
    return std::unexpected(fmt::format("Update version mismatch: expected {}, found {}.", version,
                                       identity.product_version));
  }
  if (identity.target != target) {
    return std::unexpected(fmt::format("Update architecture mismatch: expected {}, found {}.",
                                       target, identity.target));
  }
  if (identity.package != package) {
    return std::unexpected(fmt::format("Update package type mismatch: expected {}, found {}.",
                                       package, identity.package));
  }
  return {};
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  fs::path path = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(handoff::os_error_text(ec.value()));
  return path;
}

}  // namespace glimmary::update::installer
