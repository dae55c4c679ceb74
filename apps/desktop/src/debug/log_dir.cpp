#include "debug/log_dir.hpp"

namespace glimmary::debug::diagnostics {

std::filesystem::path log_dir() {
  return log_dir(process::launch_options::process_environment());
}

std::filesystem::path log_dir(const process::launch_options::Environment& env) {
  return process::launch_options::AppPaths::resolve(env).data_dir / "logs";
}

}  // namespace glimmary::debug::diagnostics
