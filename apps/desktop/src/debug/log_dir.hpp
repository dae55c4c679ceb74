#pragma once

// The logs folder: "logs" in the application data folder that the environment gives. Computed
// afresh on every call, so the logging set-up and the diagnostics report name the same folder.

#include "process/launch_options.hpp"

#include <filesystem>

namespace glimmary::debug::diagnostics {

// From the process environment. Neither creates the folder nor fails.
std::filesystem::path log_dir();
std::filesystem::path log_dir(const process::launch_options::Environment& env);

}  // namespace glimmary::debug::diagnostics
