#include "debug/diagnostics.hpp"

#include <cstdlib>
#include <filesystem>

// Placeholder entry: sets up logging and exits cleanly.
int main() {
  namespace diagnostics = glimmary::debug::diagnostics;
  auto home = diagnostics::process_env("HOME").value_or(".");
  auto data = diagnostics::process_env("XDG_DATA_HOME")
                  .value_or((std::filesystem::path(home) / ".local/share").string());
  diagnostics::init_tracing(std::filesystem::path(data) / "dev.corvane.glimmary" / "logs");
  diagnostics::shutdown_tracing();
  return EXIT_SUCCESS;
}
