#include "update/staging.hpp"

#include "update/execution.hpp"
#include "update/handoff.hpp"
#include "update/helper.hpp"
#include "update/installer.hpp"
#include "util/unique_fd.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

namespace glimmary::update::staging {

namespace fs = std::filesystem;
using handoff::InstallStatus;
using util::unique_fd::UniqueFd;

namespace {

// The small records a failure is diagnosed or settled from; everything else is payload.
constexpr std::array<std::string_view, 8> kRecords = {
    handoff::kPlanFileName,
    installer::kExecutionRecordFileName,
    installer::kDamagedExecutionRecordFileName,
    handoff::kInterruptedReceiptFileName,
    installer::kHelperLogFileName,
    helper::kReadyFileName,
    helper::kCommitFileName,
    kStagingRecordFileName,
};

constexpr std::size_t kSuffixLength = 6;

bool is_record(std::string_view name) {
  return std::find(kRecords.begin(), kRecords.end(), name) != kRecords.end();
}

// "{prefix}" and six ASCII letters and digits, as the program names its folders.
bool staged_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength) return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
}

// A real folder of this user that nobody else can write into.
bool own_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd open_folder_at(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The data folder's "updates" when it is this user's own folder and not a link.
UniqueFd open_updates(const fs::path& data) {
  const UniqueFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return UniqueFd();
  const std::string name(handoff::kUpdatesFolderName);
  UniqueFd updates = open_folder_at(folder.get(), name);
  struct stat st {};
  if (updates.get() >= 0 && ::fstat(updates.get(), &st) == 0 && own_folder(st)) return updates;
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    gm_log::warn(handoff::kLogTarget,
                 "The update folder is not this user's own and was left as it is",
                 {{"operation", "update_staging_sweep"}, {"path", (data / name).native()}});
  }
  return UniqueFd();
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int copy = ::dup(folder);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The entry and all inside it, relative to its folder; links are removed, never followed.
std::expected<std::uintmax_t, int> remove_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::expected<std::uintmax_t, int>(0) : std::unexpected(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    return S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0;
  }
  const UniqueFd folder = open_folder_at(parent, name);
  if (folder.get() < 0) return std::unexpected(errno);
  std::uintmax_t freed = 0;
  for (const std::string& entry : names_in(folder.get())) {
    auto removed = remove_at(folder.get(), entry);
    if (!removed) return removed;
    freed += *removed;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
  return freed;
}

std::uintmax_t remove_logged(int parent, const std::string& name, const fs::path& path) {
  auto removed = remove_at(parent, name);
  if (!removed) {
    gm_log::warn(handoff::kLogTarget, "Update staging cleanup failed",
                 {{"operation", "update_staging_cleanup"},
                  {"path", path.native()},
                  {"error", handoff::os_error_text(removed.error())}});
    return 0;
  }
  return *removed;
}

// A file inside an opened folder, reached through the folder's descriptor.
fs::path at(int folder, std::string_view name) {
  return fs::path(fmt::format("/proc/self/fd/{}", folder)) / name;
}

// The folder `name` in `updates` (its path `path`) is the program's: its staging record names
// it ("failed-" folders by the name they were made with), or it holds a plan of this data folder.
bool proven_ours(int stage, const fs::path& updates, const std::string& name,
                 const fs::path& data) {
  const std::string made = name.starts_with(kFailedPrefix) ? std::string(handoff::kStagingPrefix) +
                                                                 name.substr(kFailedPrefix.size())
                                                           : name;
  if (auto record = handoff::read_active_attempt(at(stage, kStagingRecordFileName))) {
    return record->protocol == handoff::kProtocolMarker &&
           handoff::same_path(record->stage, updates / made);
  }
  auto plan = handoff::read_plan(at(stage, handoff::kPlanFileName));
  return plan && handoff::same_path(plan->data_dir, data);
}

bool has_entry(int folder, std::string_view name) {
  struct stat st {};
  return ::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::uintmax_t strip_payloads(int stage, const fs::path& path) {
  std::uintmax_t freed = 0;
  for (const std::string& name : names_in(stage)) {
    if (!is_record(name)) freed += remove_logged(stage, name, path / name);
  }
  return freed;
}

std::uintmax_t cut_log(int stage) {
  const UniqueFd log(::openat(stage, std::string(installer::kHelperLogFileName).c_str(),
                              O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (log.get() < 0 || ::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size <= kKeptLogBytes || ::ftruncate(log.get(), static_cast<off_t>(kKeptLogBytes)) != 0) {
    return 0;
  }
  return size - kKeptLogBytes;
}

// The attempt's helper and installer are proven gone, so nothing can still run its payloads.
bool attempt_gone(const fs::path& stage) {
  auto plan = handoff::read_plan(stage / handoff::kPlanFileName);
  if (!plan) return false;
  auto record = installer::read_execution_record(*plan, stage);
  if (!record) return false;
  if (!installer::process_gone(record->helper)) return false;
  return record->execution.kind == installer::ExecutionState::Kind::NotAuthorized ||
         installer::process_gone(record->execution.installer);
}

bool named(const fs::path& stage, const std::vector<fs::path>& stages) {
  return std::any_of(stages.begin(), stages.end(),
                     [&](const fs::path& s) { return handoff::same_path(stage, s); });
}

struct Failure {
  std::string name;
  timespec changed{};
};

}  // namespace

std::expected<void, std::string> mark(const fs::path& stage) {
  const handoff::ActiveAttempt record{std::string(handoff::kProtocolMarker), stage};
  return handoff::write_record_text(stage / kStagingRecordFileName, handoff::attempt_json(record));
}

std::uintmax_t remove_stage(const fs::path& data_dir, const fs::path& stage) {
  std::error_code ec;
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return 0;
  const fs::path updates_path = data / handoff::kUpdatesFolderName;
  const fs::path folder = stage.has_filename() ? stage : stage.parent_path();
  const std::string name = folder.filename().native();
  if (!handoff::same_path(folder.parent_path(), updates_path) ||
      !staged_name(name, handoff::kStagingPrefix)) {
    return 0;
  }
  const UniqueFd updates = open_updates(data);
  if (updates.get() < 0) return 0;
  const UniqueFd opened = open_folder_at(updates.get(), name);
  struct stat st {};
  if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0 || !own_folder(st) ||
      !proven_ours(opened.get(), updates_path, name, data)) {
    return 0;
  }
  return remove_logged(updates.get(), name, updates_path / name);
}

std::uintmax_t sweep(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return 0;
  const UniqueFd updates = open_updates(data);
  if (updates.get() < 0) return 0;
  const fs::path updates_path = data / handoff::kUpdatesFolderName;
  std::optional<handoff::InstallationLock> lock;
  auto executable = installer::installed_executable();
  if (executable) {
    auto held = handoff::lock_installation(*executable);
    if (!held) return 0;  // someone is at work on the installation: next time
    lock.emplace(std::move(*held));
  }
  // What the readable records name. A damaged record names nothing: under the lock no helper is
  // at work, so what it may have named is no live attempt's.
  std::vector<fs::path> live;
  std::vector<fs::path> finished;
  if (auto receipt = handoff::read_receipt(data / handoff::kReceiptFileName)) {
    switch (receipt->status.kind) {
      case InstallStatus::Kind::Complete:
      case InstallStatus::Kind::Cancelled:
        finished.push_back(receipt->stage);
        break;
      case InstallStatus::Kind::AcknowledgedFailure:
        break;
      default:
        live.push_back(receipt->stage);
    }
  }
  if (executable) {
    if (auto active = handoff::read_active_attempt(handoff::attempt_record_path(*executable))) {
      live.push_back(active->stage);
    }
  }

  std::uintmax_t freed = 0;
  std::vector<Failure> failures;
  for (const std::string& name : names_in(updates.get())) {
    const bool pending = staged_name(name, handoff::kStagingPrefix);
    if (!pending && !staged_name(name, kFailedPrefix)) continue;
    const UniqueFd stage = open_folder_at(updates.get(), name);
    struct stat st {};
    if (stage.get() < 0 || ::fstat(stage.get(), &st) != 0 || !own_folder(st) ||
        !proven_ours(stage.get(), updates_path, name, data)) {
      continue;  // not the program's: left as it is
    }
    if (!pending) {
      failures.push_back({name, st.st_ctim});
      continue;
    }
    const fs::path path = updates_path / name;
    if (named(path, live)) {
      if (attempt_gone(path)) freed += strip_payloads(stage.get(), path);
      continue;
    }
    if (named(path, finished) || !has_entry(stage.get(), handoff::kPlanFileName)) {
      freed += remove_logged(updates.get(), name, path);
      continue;
    }
    freed += strip_payloads(stage.get(), path);
    freed += cut_log(stage.get());
    const std::string kept =
        std::string(kFailedPrefix) + name.substr(handoff::kStagingPrefix.size());
    if (::renameat(updates.get(), name.c_str(), updates.get(), kept.c_str()) != 0) {
      freed += remove_logged(updates.get(), name, path);
      continue;
    }
    if (::fstat(stage.get(), &st) == 0) failures.push_back({kept, st.st_ctim});
  }
  // The newest failures are kept for diagnosis, the older ones go.
  std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) {
    if (a.changed.tv_sec != b.changed.tv_sec) return a.changed.tv_sec > b.changed.tv_sec;
    if (a.changed.tv_nsec != b.changed.tv_nsec) return a.changed.tv_nsec > b.changed.tv_nsec;
    return a.name > b.name;
  });
  for (std::size_t i = kKeptFailures; i < failures.size(); ++i) {
    freed += remove_logged(updates.get(), failures[i].name, updates_path / failures[i].name);
  }
  if (freed > 0) {
    gm_log::info(handoff::kLogTarget, "Unfinished update files were removed",
                 {{"operation", "update_staging_sweep"}, {"bytes", std::to_string(freed)}});
  }
  return freed;
}

std::string size_text(std::uintmax_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000) return fmt::format("{:.1f} GB", b / 1e9);
  if (bytes >= 100'000'000) return fmt::format("{:.0f} MB", b / 1e6);
  if (bytes >= 1'000'000) return fmt::format("{:.1f} MB", b / 1e6);
  if (bytes >= 1'000) return fmt::format("{:.0f} KB", b / 1e3);
  return fmt::format("{} bytes", bytes);
}

}  // namespace glimmary::update::staging
