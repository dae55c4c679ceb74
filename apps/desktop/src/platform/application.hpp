#pragma once

// The UI application of the program: the Qt event loop driven by velm, with SIGINT and SIGTERM
// turned into an ordinary quit so that a terminal's Ctrl+C still releases the instance cleanly.

#include <velm/app.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::platform::application {

inline constexpr std::string_view kTarget = "glimmary_desktop::platform::application";

struct Identity {
  std::string id;
  std::string name;
};

// Starts the application with `identity`, calls `on_start(app)` once before the event loop runs
// and `on_signal(app)` on the main thread for each SIGINT or SIGTERM; returns when the
// application has quit, with the loop's exit code.
int run(std::vector<std::string> args, const Identity& identity,
        std::move_only_function<void(velm::App&)> on_start,
        std::move_only_function<void(velm::App&)> on_signal);

}  // namespace glimmary::platform::application
