#include "update/staging.hpp"

#include "update/execution.hpp"
#include "update/handoff.hpp"
#include "update/helper.hpp"
#include "update/installer.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <vector>

namespace glimmary::update::staging {

namespace fs = std::filesystem;
using handoff::InstallStatus;

namespace {

// The small records a failure is diagnosed or settled from; everything else is payload.
constexpr std::array<std::string_view, 7> kRecords = {
    handoff::kPlanFileName,
    installer::kExecutionRecordFileName,
    installer::kDamagedExecutionRecordFileName,
    handoff::kInterruptedReceiptFileName,
    installer::kHelperLogFileName,
    helper::kReadyFileName,
    helper::kCommitFileName,
};

bool is_record(const fs::path& name) {
  for (std::string_view record : kRecords) {
    if (name.native() == record) return true;
  }
  return false;
}

std::uintmax_t tree_bytes(const fs::path& path) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uintmax_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(path, ec)) total += tree_bytes(entry.path());
  return total;
}

std::uintmax_t strip_payloads(const fs::path& stage) {
  std::uintmax_t freed = 0;
  std::error_code ec;
  std::vector<fs::path> payloads;
  for (const auto& entry : fs::directory_iterator(stage, ec)) {
    if (!is_record(entry.path().filename())) payloads.push_back(entry.path());
  }
  for (const auto& payload : payloads) freed += remove_tree(payload);
  return freed;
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
  for (const auto& s : stages) {
    if (handoff::same_path(stage, s)) return true;
  }
  return false;
}

}  // namespace

std::uintmax_t remove_tree(const fs::path& path) {
  const std::uintmax_t bytes = tree_bytes(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    gm_log::warn(handoff::kLogTarget, "Update staging cleanup failed",
                 {{"operation", "update_staging_cleanup"},
                  {"path", path.native()},
                  {"error", handoff::os_error_text(ec.value())}});
    return 0;
  }
  return bytes;
}

std::uintmax_t sweep(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path updates = fs::canonical(data_dir / handoff::kUpdatesFolderName, ec);
  if (ec) return 0;
  std::optional<handoff::InstallationLock> lock;
  auto executable = installer::installed_executable();
  if (executable) {
    auto held = handoff::lock_installation(*executable);
    if (!held) return 0;  // someone is at work on the installation: next time
    lock.emplace(std::move(*held));
  }
  // What the records name; a record that cannot be read leaves everything in place.
  std::vector<fs::path> live;
  std::vector<fs::path> finished;
  const fs::path receipt_path = data_dir / handoff::kReceiptFileName;
  auto has_receipt = handoff::path_exists(receipt_path);
  if (!has_receipt) return 0;
  if (*has_receipt) {
    auto receipt = handoff::read_receipt(receipt_path);
    if (!receipt) return 0;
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
    const fs::path attempt = handoff::attempt_record_path(*executable);
    auto has_attempt = handoff::path_exists(attempt);
    if (!has_attempt) return 0;
    if (*has_attempt) {
      auto active = handoff::read_active_attempt(attempt);
      if (!active) return 0;
      live.push_back(active->stage);
    }
  }

  std::uintmax_t freed = 0;
  std::vector<fs::path> stages;
  for (const auto& entry : fs::directory_iterator(updates, ec)) {
    if (entry.path().filename().native().starts_with(handoff::kStagingPrefix)) {
      stages.push_back(entry.path());
    }
  }
  for (const auto& stage : stages) {
    struct stat st {};
    if (::lstat(stage.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      freed += remove_tree(stage);
      continue;
    }
    if (named(stage, live)) {
      if (attempt_gone(stage)) freed += strip_payloads(stage);
      continue;
    }
    if (named(stage, finished) || !fs::exists(stage / handoff::kPlanFileName, ec)) {
      freed += remove_tree(stage);
      continue;
    }
    freed += strip_payloads(stage);
    const fs::path log = stage / installer::kHelperLogFileName;
    if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > kKeptLogBytes &&
        ::truncate(log.c_str(), static_cast<off_t>(kKeptLogBytes)) == 0) {
      freed += static_cast<std::uintmax_t>(st.st_size) - kKeptLogBytes;
    }
    const std::string suffix = stage.filename().native().substr(handoff::kStagingPrefix.size());
    const fs::path kept = updates / (std::string(kFailedPrefix) + suffix);
    fs::rename(stage, kept, ec);
    if (ec) freed += remove_tree(stage);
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
