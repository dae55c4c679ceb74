// The texts the main window's diagnostics give of the running program: sizes, the start-up time
// and how the program was launched.

#include "ui/shell/main_window.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

namespace glimmary::ui::main_window {

namespace {

namespace fs = std::filesystem;

std::uint64_t entry_size(const fs::path& path, bool& failed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    failed = true;
    return 0;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Every non-directory entry below `root` (links counted, not followed); none when any directory
// cannot be listed or any entry cannot be read.
std::optional<std::uint64_t> tree_size(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
      const auto status = entry.symlink_status(ec);
      if (ec) return std::nullopt;
      if (fs::is_directory(status)) {
        stack.push_back(entry.path());
        continue;
      }
      bool failed = false;
      total += entry_size(entry.path(), failed);
      if (failed) return std::nullopt;
    }
  }
  return total;
}

}  // namespace

// ---- Diagnostics texts ----

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

std::string elapsed_text(std::chrono::steady_clock::time_point started,
                         std::chrono::steady_clock::time_point now) {
  const auto ms = now > started
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()
                      : 0;
  return fmt::format("{} ms", ms);
}

std::optional<fs::path> find_app_bundle(const fs::path& executable) {
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    const fs::path name = p.filename();
    if (name != ".." && name.extension() == ".app" && !name.stem().empty()) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

LaunchTexts launch_texts(const std::optional<fs::path>& executable) {
  LaunchTexts texts;
  std::error_code ec;
  const auto size = executable ? fs::file_size(*executable, ec) : 0;
  texts.executable_size = executable && !ec ? size_text(size) : "Executable size unavailable";
  const auto bundle = executable ? find_app_bundle(*executable) : std::nullopt;
  if (!bundle) {
    texts.bundle_size = "Not running from signed app bundle";
    texts.launch_kind = "Plain executable";
    return texts;
  }
  texts.launch_kind = "Signed .app bundle";
  const auto total = tree_size(*bundle);
  texts.bundle_size = total ? size_text(*total) : "Not running from signed app bundle";
  return texts;
}

}  // namespace glimmary::ui::main_window
