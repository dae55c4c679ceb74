#pragma once

// The process's run sequence: either the update helper, or the application with its logging,
// launch options and single-instance ownership.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::lib {

inline constexpr std::string_view kTarget = "glimmary_desktop::lib";
inline constexpr std::string_view kUpdateHelperSwitch = "--glimmary-update-helper";

// The process's arguments, the program name first. Success, or the error text that `main` logs
// as "Cannot start Glimmary" before it exits with code 1.
std::expected<void, std::string> run(std::vector<std::string> args);

// True when the first argument after the program name is exactly the helper switch.
bool is_update_helper(std::span<const std::string> args);

// The staging folder of an update helper call: exactly one argument after the switch.
std::expected<std::filesystem::path, std::string> update_helper_staging_path(
    std::span<const std::string> args);

}  // namespace glimmary::lib
