#pragma once

// Broken invariants stop the process: no exception crosses a module, and a state that the
// program cannot reason about must not carry on.

#include <string_view>

namespace velm {

// Prints the message (and logs it as ERROR "Invariant violated" on target "velm"), then aborts.
[[noreturn]] void fatal(std::string_view message);

// Stops the process with the message when `condition` is false.
inline void invariant(bool condition, std::string_view message) {
  if (!condition) [[unlikely]] {
    fatal(message);
  }
}

}  // namespace velm
