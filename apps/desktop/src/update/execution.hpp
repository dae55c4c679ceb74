#pragma once

// The installer's run and its record. The helper runs the staged installer once per staging
// folder: a forked child gated on a pipe, in its own process group, killed with its helper and
// held to one process (update/containment.hpp), which runs the checked bytes from their sealed
// copy. Its identity is written to "installer-execution.json" before the gate opens, so a helper
// that disappears at any moment leaves either proof that the installer never ran or the exact
// process to look for. A later helper or discovery uses the record to settle an interrupted
// attempt.
//
// A process is named by its id and its start time (field 22 of /proc/<pid>/stat, in clock ticks
// since boot), so a reused id is never taken for the recorded process.

#include "update/handoff.hpp"
#include "update/installer.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace glimmary::update::installer {

namespace fs = std::filesystem;

inline constexpr std::string_view kExecutionLogTarget = "glimmary_desktop::update::installer";
inline constexpr std::string_view kExecutionRecordFileName = "installer-execution.json";
// Where a damaged record is kept once the user has settled its attempt.
inline constexpr std::string_view kDamagedExecutionRecordFileName =
    "installer-execution.damaged.json";
inline constexpr std::string_view kHelperLogFileName = "helper.log";
inline constexpr std::string_view kHelperFileName = "Glimmary-update";

inline constexpr std::chrono::milliseconds kInstallerRunLimit{300000};
inline constexpr std::chrono::milliseconds kInstallerStopLimit{30000};

struct ProcessBirth {
  std::uint32_t pid = 0;
  std::uint64_t creation_filetime = 0;  // the start time in clock ticks since boot
  friend bool operator==(const ProcessBirth&, const ProcessBirth&) = default;
};

// How the installer ended: its exit code, or the signal that stopped it.
struct InstallerExit {
  int code = 0;
  int signal = 0;  // non-zero: stopped by this signal, `code` is meaningless
  friend bool operator==(const InstallerExit&, const InstallerExit&) = default;
};

// The release installer's exit code for an installation it could not replace because it is in
// use, the one failure another running Glimmary can cause.
inline constexpr int kInstallerBusyExit = 2;

struct ExecutionState {
  enum class Kind { NotAuthorized, Recorded };
  Kind kind = Kind::NotAuthorized;
  ProcessBirth installer;  // Recorded only
  friend bool operator==(const ExecutionState&, const ExecutionState&) = default;
};

struct ExecutionRecord {
  std::string protocol;
  std::string plan_sha256;
  ProcessBirth helper;
  ExecutionState execution;
  friend bool operator==(const ExecutionRecord&, const ExecutionRecord&) = default;
};

// Waits for the process behind a pidfd: true when it has ended, false when the time ran out.
// The program waits with poll; tests pass a clock of their own.
using ProcessWaiter =
    std::function<std::expected<bool, std::string>(int pidfd, std::chrono::milliseconds limit)>;
std::expected<bool, std::string> poll_process(int pidfd, std::chrono::milliseconds limit);

// A pidfd; closed when dropped.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  ProcessHandle(ProcessHandle&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

// pidfd_open of a process; the error is the system's error number.
std::expected<ProcessHandle, int> open_process(pid_t pid);

std::string execution_record_json(const ExecutionRecord& record);
std::expected<void, std::string> write_execution_record(const fs::path& path,
                                                        const ExecutionRecord& record);
// The strict read of the record's file alone, without the checks against the plan.
std::expected<ExecutionRecord, std::string> read_execution_record_file(const fs::path& path);

// "Cannot record update process birth: {}" when the process's start time cannot be read.
std::expected<ProcessBirth, std::string> process_birth(pid_t pid);

inline constexpr std::string_view kStillClosing =
    "The recorded update process is still closing; retry later.";

// Succeeds when that process instance is proven gone within `limit`.
std::expected<void, std::string> observe_recorded_process(const ProcessBirth& recorded,
                                                          const fs::path& expected_image,
                                                          std::chrono::milliseconds limit,
                                                          const ProcessWaiter& wait);

// Ends the recorded process when it is still that instance running the expected image, and waits
// up to the stop limit for it to be gone.
std::expected<void, std::string> end_recorded_process(const ProcessBirth& recorded,
                                                      const fs::path& expected_image,
                                                      const ProcessWaiter& wait);

std::expected<void, std::string> check_guarded_plan(const handoff::InstallPlan& plan,
                                                    const fs::path& stage);
std::expected<ExecutionRecord, std::string> read_execution_record(const handoff::InstallPlan& plan,
                                                                  const fs::path& stage);
// The refusal of the staging folder's execution record when the plan is sound but the record
// itself is missing, unreadable or invalid; nothing when the record is sound or the plan is not.
std::optional<std::string> execution_record_damage(const handoff::InstallPlan& plan,
                                                   const fs::path& stage);
// Whether no live process leader has the recorded id with the recorded start time (quietly; a
// zombie counts as gone).
bool process_gone(const ProcessBirth& recorded);
// The earlier helper must be gone already and its installer settled.
std::expected<void, std::string> settle_recorded_attempt(const handoff::InstallPlan& plan,
                                                         const fs::path& stage,
                                                         const ProcessWaiter& wait);
// The installer has stopped (waiting up to 30 s for it), or never started and the installed
// application is unchanged.
std::expected<void, std::string> recover_recorded_execution(const handoff::InstallPlan& plan,
                                                            const fs::path& stage,
                                                            const ProcessWaiter& wait);

// Writes the not-yet-authorised record for this helper; an attempt is authorised only once.
std::expected<void, std::string> authorize_execution(const handoff::InstallPlan& plan,
                                                     const fs::path& stage);

// Runs the verified installer descriptor (its sealed copy) with "/S /NS /GLIMMARYUPDATE
// /D=<folder>" and returns how it ended.
std::expected<InstallerExit, std::string> run_contained(const handoff::InstallPlan& plan,
                                                        const fs::path& stage,
                                                        const fs::path& install_dir,
                                                        const OpenFile& installer,
                                                        const ProcessWaiter& wait);

// Starts the executable in its own folder, with no arguments, in a session of its own, with
// /dev/null as its standard streams; nothing waits for it.
std::expected<void, std::string> launch_installed(const fs::path& executable);

}  // namespace glimmary::update::installer
