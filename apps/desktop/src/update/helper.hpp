#pragma once

// The update helper: the program's own executable, copied into the staging folder as
// "Glimmary-update" and started with "--glimmary-update-helper <staging folder>". It verifies the
// hand-off, takes the installation lock, settles an earlier attempt, records what makes this one
// recoverable, writes "ready", waits for the program to exit with "commit" written, runs the
// installer, checks the result and starts the installed program again. One thread, no window
// but the failure box.

#include "update/execution.hpp"
#include "update/handoff.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace glimmary::update::helper {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kParentExitLimit{90000};
inline constexpr std::string_view kReadyFileName = "ready";
inline constexpr std::string_view kCommitFileName = "commit";

// Shows a failure to the user; false when there is nobody to show it to.
using FailureBox = std::function<bool(std::string_view caption, std::string_view text)>;

// What the helper is given besides its staging folder. The program uses the defaults; tests
// name their own executable, clock and failure box.
struct HelperOptions {
  fs::path running_executable = "/proc/self/exe";
  installer::ProcessWaiter wait = installer::poll_process;
  FailureBox failure_box;  // empty: log only
};

// The parent must be alive and running the installed executable (same device and inode).
std::expected<installer::ProcessHandle, std::string> verify_parent(std::uint32_t pid,
                                                                   const fs::path& executable);

// An earlier attempt of this installation must be settled before a new one is recorded.
std::expected<void, std::string> settle_active_stage(const fs::path& executable,
                                                     const installer::ProcessWaiter& wait);

// Writes "ready" (five bytes) to the path, created or truncated.
std::expected<void, std::string> write_ready_marker(const fs::path& path);

std::expected<void, std::string> run_helper(const fs::path& staging, const HelperOptions& options);

}  // namespace glimmary::update::helper
