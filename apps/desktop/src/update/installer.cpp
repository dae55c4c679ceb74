#include "update/installer.hpp"

#include "update/containment.hpp"
#include "update/elf_section.hpp"
#include "update/handoff.hpp"
#include "util/checksum.hpp"
#include "util/unicode_text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace glimmary::update::installer {

namespace {

// The decoder's text for identity fields and registrations that are not UTF-8.
constexpr std::string_view kInvalidUtf8 = "invalid utf-8: invalid byte sequence found";

constexpr std::array<std::string_view, 5> kIdentityKeys = {
    "ProductName", "ProductVersion", "GlimmaryTarget", "GlimmaryProduct", "GlimmaryPackage"};

struct Field {
  std::string_view key;
  std::string_view value;
  bool terminated = true;  // false for a last field cut off before its NUL
};

std::vector<Field> split_fields(std::string_view section) {
  std::vector<Field> fields;
  while (!section.empty()) {
    const auto end = section.find('\0');
    const std::string_view entry = section.substr(0, end);
    const auto equals = entry.find('=');
    Field field{entry.substr(0, equals),
                equals == std::string_view::npos ? std::string_view{} : entry.substr(equals + 1),
                end != std::string_view::npos};
    fields.push_back(field);
    if (end == std::string_view::npos) break;
    section.remove_prefix(end + 1);
  }
  return fields;
}

bool is_table_name(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Drops every trailing line break, then every leading and trailing double quote.
std::string trim_registration(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

std::expected<std::string, std::string> read_registration(const fs::path& path) {
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    return std::unexpected(fmt::format("Cannot locate the current-user Glimmary installation: {}",
                                       handoff::os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(
        fmt::format("Cannot locate the current-user Glimmary installation: {} is {}", path.native(),
                    handoff::kNotRegularFile));
  }
  std::string text(kMaxRegistrationBytes + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(file.fd(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Cannot locate the current-user Glimmary installation: {}",
                                         handoff::os_error_text(errno)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxRegistrationBytes) {
    return std::unexpected(std::string("Invalid Glimmary installation registration."));
  }
  text.resize(used);
  return text;
}

std::unexpected<std::string> lock_failure(std::string_view detail) {
  return std::unexpected(fmt::format("Cannot lock the downloaded installer: {}", detail));
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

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
  auto text = read_registration(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  // One folder on one line; a relative folder would depend on where the program was started.
  if (text->find('\0') != std::string::npos) {
    return std::unexpected(std::string("Invalid Glimmary installation registration."));
  }
  if (!util::unicode_text::is_valid_utf8(*text)) return std::unexpected(std::string(kInvalidUtf8));
  const std::string folder = trim_registration(std::move(*text));
  if (folder.empty() || folder.find('\n') != std::string::npos ||
      folder.find('\r') != std::string::npos || !fs::path(folder).is_absolute()) {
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

std::expected<PackageIdentity, std::string> parse_package_identity(std::string_view section) {
  const std::vector<Field> fields = split_fields(section);
  std::optional<Field> translation;
  int translations = 0;
  for (const Field& f : fields) {
    if (f.key != "Translation") continue;
    ++translations;
    translation = f;
  }
  if (translations != 1) {
    return std::unexpected(
        std::string("Glimmary packages must have one version-resource translation."));
  }
  if (!translation->terminated || !is_table_name(translation->value)) {
    return std::unexpected(
        std::string("Missing or invalid package identity resource \\VarFileInfo\\Translation."));
  }
  std::array<std::string, 5> values;
  for (std::size_t i = 0; i < kIdentityKeys.size(); ++i) {
    const std::string_view key = kIdentityKeys[i];
    const Field* found = nullptr;
    int count = 0;
    for (const Field& f : fields) {
      if (f.key != key) continue;
      ++count;
      found = &f;
    }
    if (count == 0) {
      return std::unexpected(
          fmt::format("Missing or invalid package identity resource \\StringFileInfo\\{}\\{}.",
                      translation->value, key));
    }
    // A repeated field is as ambiguous as a cut-off one.
    if (count > 1 || !found->terminated) {
      return std::unexpected(fmt::format("Invalid package identity field {}.", key));
    }
    if (!util::unicode_text::is_valid_utf8(found->value)) {
      return std::unexpected(std::string(kInvalidUtf8));
    }
    values[i] = std::string(found->value);
  }
  return PackageIdentity{std::move(values[0]), std::move(values[1]), std::move(values[2]),
                         std::move(values[3]), std::move(values[4])};
}

std::expected<PackageIdentity, std::string> read_package_identity(int fd) {
  auto section = elf::read_section(fd, build::kIdentitySection, kMaxIdentityBytes);
  if (!section) {
    if (section.error().kind == elf::SectionError::Kind::Read) {
      return std::unexpected(
          fmt::format("Cannot read package identity: {}", section.error().detail));
    }
    return std::unexpected(std::string("Missing or oversized Glimmary package identity."));
  }
  return parse_package_identity(*section);
}

std::expected<PackageIdentity, std::string> read_package_identity(const fs::path& executable) {
  // A file that cannot be opened has no identity to read, as one without the section.
  OpenFile file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(std::string("Missing or oversized Glimmary package identity."));
  return read_package_identity(file.fd());
}

std::expected<PackageIdentity, std::string> running_package_identity() {
  return read_package_identity(fs::path("/proc/self/exe"));
}

std::expected<void, std::string> verify_package_identity(const PackageIdentity& identity,
                                                         std::string_view version,
                                                         std::string_view target,
                                                         std::string_view package) {
  if (identity.product_name != build::kProductName || identity.product != build::kProductEdition) {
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

std::expected<OpenFile, std::string> check_installer(const fs::path& stage,
                                                     const UpdateAvailable& update) {
  const fs::path path = stage / kInstallerFileName;
  // Nothing another user can write is ever run: the staging folder must be this user's own,
  // closed to others, and the installer a plain file of this user with one name.
  struct stat folder {};
  if (::lstat(stage.c_str(), &folder) != 0) return lock_failure(handoff::os_error_text(errno));
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
      (folder.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return lock_failure("the staging folder is open to other users");
  }
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return lock_failure(handoff::os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(handoff::os_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return lock_failure("the installer is not a plain file of this user");
  }
  // Read-only from here on, also for this user: the checked bytes are the ones that run.
  if (::fchmod(file.fd(), S_IRUSR | S_IXUSR) != 0) {
    return lock_failure(handoff::os_error_text(errno));
  }
  if (static_cast<std::uint64_t>(st.st_size) != update.artifact.size_bytes) {
    return std::unexpected(std::string("Installer size does not match the release contract."));
  }
  // The bytes checked below are a sealed copy, and that copy is what runs: the same user can
  // still change the file on disk, but not what was checked.
  auto sealed = containment::sealed_copy(file.fd(), "glimmary-installer");
  if (!sealed) return lock_failure(sealed.error());
  file = std::move(*sealed);
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(handoff::os_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != update.artifact.size_bytes) {
    return std::unexpected(std::string("Installer size does not match the release contract."));
  }
  auto digest = util::checksum::sha256_fd(file.fd());
  if (!digest) {
    return std::unexpected(fmt::format("Cannot hash the installer: {}",
                                       handoff::os_error_text(digest.error().value())));
  }
  if (*digest != update.artifact.sha256) {
    return std::unexpected(std::string("Installer checksum does not match the release contract."));
  }
  if (update.target_triple != kTargetTriple) {
    return std::unexpected(std::string("The update targets a different application architecture."));
  }
  auto identity = read_package_identity(file.fd());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (auto verified = verify_package_identity(*identity, update.version, update.target_triple,
                                              kInstallerPackage);
      !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return file;
}

}  // namespace glimmary::update::installer
