#pragma once

// The program's side of the hand-off to the update helper: the executable copied into the
// staging folder as "Glimmary-update", the plan written, the helper started in a session of its
// own (standard input /dev/null, output and errors to "helper.log") and its "ready" awaited for
// up to 30 s. A committed hand-off writes "commit" and lets the helper go; one dropped before its
// commit stops the helper, records the cancellation and removes the staging folder.

#include "update/execution.hpp"
#include "update/handoff.hpp"
#include "update/prepare.hpp"

#include <velm/sync.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace glimmary::update::handoff {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kAcceptLimit{30000};
inline constexpr std::chrono::milliseconds kAcceptPoll{25};
// The first bytes of "helper.log" a failure carries.
inline constexpr std::size_t kHelperLogExcerpt = 8192;

// The monotonic clock of the wait for "ready"; tests pass one of their own.
struct HandoffClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real sleep
};

class PreparedHandoff {
 public:
  explicit PreparedHandoff(prepare::StagingGuard staging) : staging_(std::move(staging)) {}
  PreparedHandoff(const PreparedHandoff&) = delete;
  PreparedHandoff& operator=(const PreparedHandoff&) = delete;
  // An uncommitted hand-off with a helper is cancelled.
  ~PreparedHandoff();

  const fs::path& staging() const { return staging_.path(); }
  bool has_helper() const { return helper_.has_value(); }
  void set_helper(installer::ProcessHandle helper) { helper_ = std::move(helper); }
  const installer::ProcessHandle& helper_process() const { return *helper_; }

  // Writes "commit", lets the helper go and keeps the staging folder. On failure the hand-off is
  // cancelled and the text is "Cannot commit the installer handoff: {}".
  std::expected<void, std::string> commit();

 private:
  void cancel();
  std::optional<installer::ProcessHandle> helper_;
  prepare::StagingGuard staging_;
};

// Stages and starts the helper for `plan` in the hand-off's staging folder and waits for its
// "ready". On failure the caller drops the hand-off, which cancels it.
std::expected<void, std::string> prepare_helper(const InstallPlan& plan, PreparedHandoff& handoff,
                                                const velm::CancellationToken& token,
                                                const HandoffClock& clock = {});

}  // namespace glimmary::update::handoff
