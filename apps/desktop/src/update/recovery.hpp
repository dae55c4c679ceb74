#pragma once

// Earlier update attempts, checked before discovery asks the server: an attempt the user must
// see first becomes one message (discovery then reports it as InstallFailed and sends nothing),
// and "Check again" after a failed install settles a failed or interrupted attempt.

#include "update/handoff.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace glimmary::update {

// Runs only on "Check again": under the installation lock, turns a failed or interrupted receipt
// into an acknowledged failure; a message when the attempt cannot be settled. `shown` is the
// failure the user saw when choosing "Check again": when it is the refusal of a damaged
// installer execution record, the record is set aside as "installer-execution.damaged.json" and
// the attempt settles, so a broken file cannot block every later update.
std::optional<std::string> acknowledge_failed_attempt(const std::filesystem::path& data_dir,
                                                      const std::optional<std::string>& shown = {});

}  // namespace glimmary::update

namespace glimmary::update::handoff {

// Runs at every discovery, without the lock; a message when an earlier attempt needs the user.
// A receipt "restarting" for this version, read by the installed program, becomes "complete" and
// a completed attempt's staging folder is removed.
std::optional<std::string> read_unfinished_update(const std::filesystem::path& data_dir);

// The receipt's staging folder must still be the owned, recorded one and its plan must match the
// receipt before an interrupted attempt counts as settled.
std::optional<std::string> check_active_plan(const std::filesystem::path& data_dir,
                                             const InstallReceipt& receipt,
                                             const std::optional<std::string>& shown = {});

}  // namespace glimmary::update::handoff
