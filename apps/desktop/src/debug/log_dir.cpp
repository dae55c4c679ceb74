#include "debug/log_dir.hpp"

namespace glimmary::debug::diagnostics {

std::filesystem::path log_dir() {
  return log_dir(process_environment());
}

std::filesystem::path log_dir(const Environment& env) {
  return AppPaths::resolve(env).data_dir / "logs";
}

}  // namespace glimmary::debug::diagnostics
