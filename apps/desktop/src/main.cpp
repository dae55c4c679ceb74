#include "app/lib.hpp"
#include "debug/diagnostics.hpp"
#include "embedded/starter_frame.hpp"
#include "platform/memory.hpp"
#include "startup/ocr_assets.hpp"
#include "ui/dialogs/reset_dialog.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#ifdef GLIMMARY_BENCH_TUNING
// Benchmark builds only: the settings to compare come from GLIMMARY_BENCH_TUNING.
#include <cstdio>
#include <cstdlib>

#include "tuning.hpp"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#ifdef GLIMMARY_BENCH_TUNING
  const char* spec = std::getenv("GLIMMARY_BENCH_TUNING");
  auto variant = glimmary::bench::parse_variant(spec ? spec : "");
  if (!variant) {
    std::fprintf(stderr, "GLIMMARY_BENCH_TUNING: %s\n", variant.error().c_str());
    return 2;
  }
  glimmary::platform::memory::bound_allocator(
      {variant->arenas, variant->trim, variant->mmap_threshold_mb});
  glimmary::startup::ocr_assets::set_session_tuning(variant->session);
#else
  glimmary::platform::memory::bound_allocator();
#endif
  // Before any thread starts: the runtime reads its environment once.
  glimmary::startup::ocr_assets::set_runtime_environment();
  glimmary::embedded::install_starter_pack();
  auto result = glimmary::app::lib::run(args);
  int code = 0;
  if (!result) {
    gm_log::error("glimmary_desktop", "Cannot start Glimmary",
                  {{"operation", "app_start"}, {"error", result.error()}});
    // The log goes to standard output and the log file; the reason also goes where a terminal
    // or a desktop's session log shows errors.
    fmt::print(stderr, "Cannot start Glimmary: {}\n", result.error());
    code = 1;
  }
  // The log writer thread drains so the last lines reach the file.
  glimmary::debug::diagnostics::shutdown_tracing();
  // After a reset of the app data the same executable starts again, now that this instance has
  // let go of its lock and windows.
  if (result) glimmary::ui::reset_dialog::restart_if_requested(args);
  return code;
}
