/*
 * Logs the message as an error, repeats it on stderr and aborts the process, so control never
 * returns to the caller.
 */
#include "velm/invariant.hpp"

#include "gm-log/log.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace velm {

void fatal(std::string_view message) {
  gm_log::error("velm", "Invariant violated", {{"operation", "invariant"}, {"message", message}});
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velm
