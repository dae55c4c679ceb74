#pragma once

// Process-wide logging set-up: the filter from the environment, the console, the daily log file
// behind its writer thread, and the in-memory feed of user-facing event texts.

#include <gm-log/filter.hpp>
#include <gm-log/log.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::debug::diagnostics {

inline constexpr std::string_view kTarget = "glimmary_desktop::debug::diagnostics";
inline constexpr std::string_view kProgramFilterVariable = "GLIMMARY_VELM_LOG";
inline constexpr std::string_view kLogFilePrefix = "glimmary-desktop.log";
inline constexpr std::size_t kLogFilesKept = 8;
// However fast something logs (a flood of refused connections, a loop gone wrong), the log files
// take no more of the disk than this; a full file goes on in a new part, the oldest go first.
inline constexpr std::uintmax_t kLogFileBytes = 16u << 20;
inline constexpr std::uintmax_t kLogFolderBytes = 64u << 20;
inline constexpr std::size_t kWriterQueueLines = 128'000;
// The program's modules at debug, the UI runtime at warn, its window accessibility module at
// error and the toolkit's accessibility category at warn; every other target is dropped.
inline constexpr std::string_view kDefaultFilter =
    "glimmary_desktop=debug,velm=warn,velm::window::a11y=error,qt.accessibility=warn";

// The texts of the last 32 events that carried a `user_event` field.
class DebugEventFeed {
 public:
  static constexpr std::size_t kCapacity = 32;

  void push(std::string text);
  // The newest text, or "No events yet.".
  std::string latest() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> entries_;
};

struct FilterOverrideError {
  std::string env;    // the variable's name
  std::string value;  // its text as read
  std::string error;  // the parse error's text
};

struct ChosenFilter {
  gm_log::Filter filter;
  std::string text;    // the directive text in force
  std::string source;  // GLIMMARY_VELM_LOG, the standard variable's name, or "Default"
  std::optional<FilterOverrideError> rejected;
};

// Parses `text` read from the variable `source`; a text that does not parse gives the built-in
// filter with the source "Default" and the rejection.
ChosenFilter filter_from_env(std::string_view text, std::string_view source);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The program's variable, else the standard variable, else the built-in list. A variable counts
// only when set to non-blank text; once the program's variable counts, the standard one is not
// read, even when the program's does not parse.
ChosenFilter choose_filter(const EnvLookup& env);

// Installs logging once, early, on the main thread, and returns the feed. When a subscriber is
// already installed nothing is installed and nothing is logged; the feed is still returned.
std::shared_ptr<DebugEventFeed> init_tracing(const std::filesystem::path& logs_dir);
std::shared_ptr<DebugEventFeed> init_tracing(const std::filesystem::path& logs_dir,
                                             const EnvLookup& env);

// Drains and joins the file writer so the last lines reach the file. Call before the process
// exits; idempotent.
void shutdown_tracing();

// The process environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace glimmary::debug::diagnostics
