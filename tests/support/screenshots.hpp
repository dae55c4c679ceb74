#pragma once

// Where the x11, gui and e2e suites leave their screenshots for people to look at: a folder of
// the suite's own under the temporary folder ($TMPDIR, else /tmp), never the build tree.
//
//   const auto file = test_support::screenshot_folder("main-window-screens") / "ready.png";

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace test_support {

inline std::filesystem::path screenshot_folder(std::string_view suite) {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp && *tmp ? std::filesystem::path(tmp) : "/tmp";
  const std::filesystem::path folder = base / "glimmary-screens" / suite;
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace test_support
