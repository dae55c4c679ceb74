#pragma once

// A benchmark that cannot run (no display, no MIT-SHM, the staged OCR folder missing, a store
// that does not open) is reported as skipped with its reason on a developer's machine; under
// CI=true the program fails at once with that reason, so a missing set-up never passes there.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench_support {

inline void skip_or_fail(benchmark::State& state, const std::string& reason) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    std::fprintf(stderr, "cannot run the benchmark: %s\n", reason.c_str());
    std::exit(1);
  }
  state.SkipWithError(reason.c_str());
}

}  // namespace bench_support
