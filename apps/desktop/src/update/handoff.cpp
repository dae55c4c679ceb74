#include "update/handoff.hpp"

#include "update/installer.hpp"
#include "util/checksum.hpp"
#include "util/files.hpp"

#include <gm-json/json.hpp>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glimmary::update {

// The offered release inside the plan, found by argument-dependent lookup.
const gm_json::Record<UpdateArtifact>& json_record(gm_json::Tag<UpdateArtifact>) {
  static const gm_json::Record<UpdateArtifact> record{
      "UpdateArtifact",
      {gm_json::field("url", &UpdateArtifact::url),
       gm_json::field("sha256", &UpdateArtifact::sha256),
       gm_json::field("size_bytes", &UpdateArtifact::size_bytes)},
      {.unknown = gm_json::UnknownFields::Refuse, .forms = gm_json::Forms::ObjectOnly}};
  return record;
}

const gm_json::Record<UpdateAvailable>& json_record(gm_json::Tag<UpdateAvailable>) {
  static const gm_json::Record<UpdateAvailable> record{
      "UpdateAvailable",
      {gm_json::field("version", &UpdateAvailable::version),
       gm_json::field("target_triple", &UpdateAvailable::target_triple),
       gm_json::field("artifact", &UpdateAvailable::artifact)},
      {.unknown = gm_json::UnknownFields::Refuse, .forms = gm_json::Forms::ObjectOnly}};
  return record;
}

}  // namespace glimmary::update

namespace glimmary::update::handoff {

namespace {

// ---- JSON forms ----

struct PathCodec {
  using value_type = fs::path;
  std::expected<fs::path, gm_json::Error> read(gm_json::Reader& r) const {
    auto text = r.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    return fs::path(std::move(*text));
  }
  void write(gm_json::Writer& w, const fs::path& v) const { w.string(v.native()); }
};

constexpr std::array<std::pair<std::string_view, InstallStatus::Kind>, 5> kPlainStates = {{
    {"ready", InstallStatus::Kind::Ready},
    {"installing", InstallStatus::Kind::Installing},
    {"restarting", InstallStatus::Kind::Restarting},
    {"complete", InstallStatus::Kind::Complete},
    {"cancelled", InstallStatus::Kind::Cancelled},
}};
constexpr std::array<std::string_view, 7> kStateNames = {
    "ready", "installing", "restarting", "complete", "cancelled", "failed", "acknowledged_failure"};

struct FailureBody {
  std::string message;
};

const gm_json::Record<FailureBody>& json_record(gm_json::Tag<FailureBody>) {
  static const gm_json::Record<FailureBody> record{
      "FailureBody", {gm_json::field("message", &FailureBody::message)}};
  return record;
}

// The five plain states as bare strings; "failed" and "acknowledged_failure" only as one-key
// objects holding {"message": ...} (other keys inside are skipped).
struct StatusCodec {
  using value_type = InstallStatus;

  std::expected<InstallStatus, gm_json::Error> read(gm_json::Reader& r) const {
    auto kind = r.peek_value();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == gm_json::ValueKind::String) {
      auto name = r.read_string("enum InstallStatus");
      if (!name) return std::unexpected(std::move(name.error()));
      for (const auto& [n, k] : kPlainStates) {
        if (n == *name) return InstallStatus{k, {}};
      }
      if (*name == "failed" || *name == "acknowledged_failure") {
        return std::unexpected(r.error_here(
            fmt::format("invalid type: unit variant, expected struct variant `{}`", *name)));
      }
      return std::unexpected(
          gm_json::Error::unknown_variant(*name, kStateNames).with_position(r.position()));
    }
    if (*kind != gm_json::ValueKind::Object) {
      return std::unexpected(r.invalid_type("enum InstallStatus"));
    }
    if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(r.invalid_type("enum InstallStatus"));
    InstallStatus status;
    if (**key == "failed") {
      status.kind = InstallStatus::Kind::Failed;
    } else if (**key == "acknowledged_failure") {
      status.kind = InstallStatus::Kind::AcknowledgedFailure;
    } else {
      std::string_view name = **key;
      bool plain = false;
      for (const auto& [n, k] : kPlainStates) plain = plain || n == name;
      // A plain state written as an object is as wrong as an unknown one.
      return std::unexpected(
          plain ? r.error_here(fmt::format("invalid type: map, expected unit variant `{}`", name))
                : gm_json::Error::unknown_variant(name, kStateNames).with_position(r.position()));
    }
    if (auto c = r.expect_colon(); !c) return std::unexpected(std::move(c.error()));
    auto body = json_record(gm_json::Tag<FailureBody>{}).read(r);
    if (!body) return std::unexpected(std::move(body.error()));
    status.message = std::move(body->message);
    auto more = r.next_key();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(r.error_here("expected value"));
    if (auto e = r.end_object(); !e) return std::unexpected(std::move(e.error()));
    return status;
  }

  void write(gm_json::Writer& w, const InstallStatus& v) const {
    for (const auto& [n, k] : kPlainStates) {
      if (k == v.kind) {
        w.string(n);
        return;
      }
    }
    w.begin_object();
    w.key(v.kind == InstallStatus::Kind::Failed ? "failed" : "acknowledged_failure");
    w.begin_object();
    w.key("message");
    w.string(v.message);
    w.end_object();
    w.end_object();
  }
};

}  // namespace

const gm_json::Record<ActiveAttempt>& json_record(gm_json::Tag<ActiveAttempt>) {
  static const gm_json::Record<ActiveAttempt> record{
      "ActiveAttempt",
      {gm_json::field("protocol", &ActiveAttempt::protocol),
       gm_json::field("stage", &ActiveAttempt::stage, PathCodec{})},
      {.unknown = gm_json::UnknownFields::Refuse}};
  return record;
}

const gm_json::Record<InstallReceipt>& json_record(gm_json::Tag<InstallReceipt>) {
  static const gm_json::Record<InstallReceipt> record{
      "InstallReceipt",
      {gm_json::field("version", &InstallReceipt::version),
       gm_json::field("target", &InstallReceipt::target),
       gm_json::field("executable", &InstallReceipt::executable, PathCodec{}),
       gm_json::field("stage", &InstallReceipt::stage, PathCodec{}),
       gm_json::field("installer_protocol", &InstallReceipt::installer_protocol)
           .optional()
           .skip_if_empty(),
       gm_json::field("status", &InstallReceipt::status, StatusCodec{})},
      {.unknown = gm_json::UnknownFields::Refuse}};
  return record;
}

const gm_json::Record<InstallPlan>& json_record(gm_json::Tag<InstallPlan>) {
  static const gm_json::Record<InstallPlan> record{
      "InstallPlan",
      {gm_json::field("update", &InstallPlan::update),
       gm_json::field("executable", &InstallPlan::executable, PathCodec{}),
       gm_json::field("source_sha256", &InstallPlan::source_sha256),
       gm_json::field("data_dir", &InstallPlan::data_dir, PathCodec{}),
       gm_json::field("parent_pid", &InstallPlan::parent_pid)},
      {.unknown = gm_json::UnknownFields::Refuse, .forms = gm_json::Forms::ObjectOnly}};
  return record;
}

namespace {

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

bool valid_path(const fs::path& path) {
  return gm_json::is_valid_utf8(path.native());
}

}  // namespace

std::expected<std::string, std::string> read_record_bytes(const fs::path& path) {
  // Non-blocking, so a FIFO or a device in a record's place cannot hold the reader in open().
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(fmt::format("Cannot read {}: {}", path.native(), os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("Cannot read {}: {}", path.native(), kNotRegularFile));
  }
  std::string bytes(kMaxRecordBytes + 1, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(fmt::format("Cannot read {}: {}", path.native(), os_error_text(code)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used > kMaxRecordBytes)
    return std::unexpected(std::string("Update handoff record is too large."));
  bytes.resize(used);
  return bytes;
}

namespace {

template <class T>
std::expected<T, std::string> read_record(const fs::path& path) {
  auto bytes = read_record_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto value = gm_json::from_json<T>(*bytes);
  if (!value) {
    return std::unexpected(
        fmt::format("Invalid update handoff record: {}", value.error().display()));
  }
  return std::move(*value);
}

}  // namespace

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::expected<bool, std::string> path_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(os_error_text(ec.value()));
  }
  return fs::exists(status);
}

bool receipts_equal(const InstallReceipt& a, const InstallReceipt& b) {
  return a.version == b.version && a.target == b.target &&
         a.installer_protocol == b.installer_protocol && same_path(a.executable, b.executable) &&
         same_path(a.stage, b.stage) && a.status == b.status;
}

namespace {

struct SplitPath {
  bool absolute = false;
  std::vector<std::string_view> names;
};

SplitPath split(const std::string& text) {
  SplitPath out;
  std::string_view rest = text;
  out.absolute = rest.starts_with('/');
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty()) continue;
    // "." counts only as the very first component of a relative path ("./a" is not "a").
    if (name == "." && !(first && !out.absolute)) continue;
    out.names.push_back(name);
    first = false;
  }
  return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  const auto x = split(a.native());
  const auto y = split(b.native());
  return x.absolute == y.absolute && x.names == y.names;
}

// ---- The installation lock ----

InstallationLock::InstallationLock(InstallationLock&& other) noexcept
    : key_path_(std::move(other.key_path_)), fd_(std::exchange(other.fd_, -1)) {}

InstallationLock& InstallationLock::operator=(InstallationLock&& other) noexcept {
  if (this != &other) {
    release();
    key_path_ = std::move(other.key_path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallationLock::~InstallationLock() {
  release();
}

void InstallationLock::release() {
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_UN) != 0) {
    gm_log::error(kLogTarget, "The installation lock could not be released",
                  {{"operation", "update_release_ownership"}, {"error", os_error_text(errno)}});
  }
  // Closing the descriptor drops the lock in any case. The file stays: removing it would let a
  // second party lock a new file while a third still holds the old one.
  ::close(std::exchange(fd_, -1));
}

std::string lock_file_name(const fs::path& executable) {
  const std::string& text = executable.native();
  const auto digest = util::checksum::sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return fmt::format("Glimmary.Update.{}.lock", digest);
}

std::expected<InstallationLock, std::string> lock_installation(const fs::path& executable) {
  // Beside the installation's registration, so every data folder that updates this installation
  // meets the same lock.
  auto registration = installer::registration_path();
  if (!registration) return std::unexpected(std::move(registration.error()));
  const fs::path folder = registration->parent_path();
  std::error_code ec;
  if (fs::create_directories(folder, ec); ec) {
    return std::unexpected(
        fmt::format("Cannot create update ownership: {}", os_error_text(ec.value())));
  }
  return lock_installation(folder, executable);
}

std::expected<InstallationLock, std::string> lock_installation(const fs::path& folder,
                                                               const fs::path& executable) {
  const fs::path lock_path = folder / lock_file_name(executable);
  const int fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("Cannot create update ownership: {}", os_error_text(errno)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return std::unexpected(std::string("Another Glimmary update is already in progress."));
    }
    return std::unexpected(std::string("Cannot acquire installation update ownership."));
  }
  return InstallationLock(executable, fd);
}

// ---- Staging ownership ----

std::expected<void, std::string> verify_owned_staging(const fs::path& stage,
                                                      const fs::path& data_dir) {
  std::error_code ec;
  const fs::path updates = fs::canonical(data_dir / kUpdatesFolderName, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  // A trailing separator names the same folder, so it is set aside before taking the name.
  const fs::path folder = stage.has_filename() ? stage : stage.parent_path();
  const std::string name = folder.filename().native();
  if (!folder.has_parent_path() || !same_path(folder.parent_path(), updates) ||
      !name.starts_with(kStagingPrefix)) {
    return std::unexpected(std::string("Update staging is outside its owned data directory."));
  }
  return {};
}

// ---- Writing and reading records ----

std::expected<void, std::string> write_record_text(const fs::path& target, std::string_view json) {
  fs::path folder = target.parent_path();
  if (folder.empty()) return std::unexpected(std::string("Missing record directory."));
  std::error_code ec;
  if (folder.is_relative()) {
    folder = fs::absolute(folder, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / (".tmp" + util::files::random_letters());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  if (fd < 0) return std::unexpected(os_error_text(EEXIST));
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (const int error = util::files::write_all(fd, json); error != 0) {
    return fail(os_error_text(error));
  }
  if (::fsync(fd) != 0) return fail(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("Cannot save {}: {}", target.native(), os_error_text(errno)));
  }
  ::close(fd);
  // The rename is durable only once the folder's entry is on disk.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string receipt_json(const InstallReceipt& receipt) {
  return gm_json::to_json(receipt);
}

std::string attempt_json(const ActiveAttempt& attempt) {
  return gm_json::to_json(attempt);
}

fs::path attempt_record_path(const fs::path& executable) {
  const std::string name = executable.filename().native();
  const auto dot = name.rfind('.');
  // No extension: no dot, a dot only in the first position, or the name "..".
  const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
  const std::string base = has_extension ? name.substr(0, dot) : name;
  return executable.parent_path() / (base + ".update.json");
}

std::expected<void, std::string> write_update_record(const fs::path& executable,
                                                     const fs::path& stage) {
  if (!valid_path(executable) || !valid_path(stage)) {
    return std::unexpected(std::string(kInvalidPathText));
  }
  const ActiveAttempt attempt{std::string(kProtocolMarker), stage};
  return write_record_text(attempt_record_path(executable), attempt_json(attempt));
}

std::expected<ActiveAttempt, std::string> read_active_attempt(const fs::path& path) {
  return read_record<ActiveAttempt>(path);
}

std::expected<void, std::string> retire_active_attempt(const fs::path& executable,
                                                       const fs::path& stage) {
  const fs::path path = attempt_record_path(executable);
  auto present = path_exists(path);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return {};
  auto attempt = read_active_attempt(path);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  if (attempt->protocol != kProtocolMarker) {
    return std::unexpected(std::string("Unsupported installation-scoped update protocol."));
  }
  if (!same_path(attempt->stage, stage)) return {};  // another attempt's record stays
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(
        fmt::format("Cannot retire the settled update: {}", os_error_text(errno)));
  }
  return {};
}

std::expected<void, std::string> write_receipt(const fs::path& path,
                                               const InstallReceipt& receipt) {
  if (!valid_path(receipt.executable) || !valid_path(receipt.stage) || !valid_path(path)) {
    return std::unexpected(std::string(kInvalidPathText));
  }
  return write_record_text(path, receipt_json(receipt));
}

std::expected<InstallReceipt, std::string> read_receipt(const fs::path& path) {
  return read_record<InstallReceipt>(path);
}

std::string record_failure(const fs::path& path, const std::string& error) {
  if (error.find(path.native()) != std::string::npos) return error;
  return fmt::format("{} ({})", error, path.native());
}

std::string plan_json(const InstallPlan& plan) {
  return gm_json::to_json(plan);
}

std::expected<void, std::string> save_plan(const fs::path& path, const InstallPlan& plan) {
  if (!valid_path(plan.executable) || !valid_path(plan.data_dir) || !valid_path(path)) {
    return std::unexpected(std::string(kInvalidPathText));
  }
  return write_record_text(path, plan_json(plan));
}

std::expected<InstallPlan, std::string> read_plan(const fs::path& path) {
  return read_record<InstallPlan>(path);
}

}  // namespace glimmary::update::handoff
