#pragma once

// Installation identity and installer checks: where the user's installation is, which package an
// executable is, and whether a downloaded installer is exactly the one the release contract named.
//
// The installer records the installation folder in a registration file,
// "$XDG_CONFIG_HOME/glimmary/installation" (else "~/.config/glimmary/installation"), whose text is
// the folder; the installed executable is "glimmary" in it. Every executable of the program, and
// every release installer, carries its package identity in the ELF section ".glimmary_identity":
// NUL-terminated "key=value" fields, one "Translation=<table>" and the five identity strings.

#include "update/store.hpp"

#include <glimmary/build_identity.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace glimmary::update::installer {

namespace fs = std::filesystem;

inline constexpr std::string_view kExecutableName = "glimmary";
inline constexpr std::string_view kAppPackage = build::kAppPackage;
inline constexpr std::string_view kInstallerPackage = build::kInstallerPackage;
// The staged installer's name inside a staging folder.
inline constexpr std::string_view kInstallerFileName = "installer";
// Limits on what is read from outside: the identity section and the registration file.
inline constexpr std::size_t kMaxIdentityBytes = 1 << 20;
inline constexpr std::size_t kMaxRegistrationBytes = 65536;

struct PackageIdentity {
  std::string product_name;
  std::string product_version;
  std::string target;
  std::string product;
  std::string package;
  friend bool operator==(const PackageIdentity&, const PackageIdentity&) = default;
};

// An open, read-only descriptor; closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The registration file's path for this environment (absent when neither variable helps).
std::expected<fs::path, std::string> registration_path();

// The canonical path of the installed executable, or an error text.
std::expected<fs::path, std::string> installed_executable();

// The package identity in an executable's identity section, or an error text.
std::expected<PackageIdentity, std::string> read_package_identity(const fs::path& executable);
std::expected<PackageIdentity, std::string> read_package_identity(int fd);
// The fields of an identity section's bytes.
std::expected<PackageIdentity, std::string> parse_package_identity(std::string_view section);

// The identity of the program that is running, read from its own executable.
std::expected<PackageIdentity, std::string> running_package_identity();

// Compares in the order product, version, target, package; the first difference is the error.
std::expected<void, std::string> verify_package_identity(const PackageIdentity& identity,
                                                         std::string_view version,
                                                         std::string_view target,
                                                         std::string_view package);

// The running executable, resolved through /proc/self/exe.
std::expected<fs::path, std::string> running_executable();

// The staged installer of `stage`, tested against the release: owned by this user and writable by
// nobody (it is made read-only here), then its size, its digest, the release's target and the
// installer's identity. The checks read a sealed copy in memory of the file, and the answer is
// that copy's descriptor, the one to run the installer from.
std::expected<OpenFile, std::string> check_installer(const fs::path& stage,
                                                     const UpdateAvailable& update);

}  // namespace glimmary::update::installer
