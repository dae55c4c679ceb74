#pragma once

// The pre-install step of an update attempt: the running program must be the registered
// installation, unchanged; then a fresh staging folder and the installer downloaded into it with
// exact size and time limits. Blocking; runs on a thread of its own and reads the attempt's
// cancellation token at its start and before every block of the download.

#include "update/handoff.hpp"
#include "update/store.hpp"

#include <velm/sync.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::update::prepare {

namespace fs = std::filesystem;

// Owns one staging folder: dropping it removes the folder with all it holds, unless kept.
class StagingGuard {
 public:
  StagingGuard() = default;
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  StagingGuard(StagingGuard&& other) noexcept
      : path_(std::exchange(other.path_, {})), keep_(other.keep_) {}
  StagingGuard& operator=(StagingGuard&& other) noexcept;
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard();

  const fs::path& path() const { return path_; }
  // Gives the folder up: it stays on disk.
  void keep() { keep_ = true; }

 private:
  void remove();
  fs::path path_;
  bool keep_ = false;
};

struct PreparedUpdate {
  handoff::InstallPlan plan;
  StagingGuard staging;
};

// Creates a "pending-" folder of 6 random letters and digits in `updates`, mode 0700.
std::expected<StagingGuard, std::string> create_staging_folder(const fs::path& updates);

// The installer's bytes from `url` into `fd`: exactly `expected_size` bytes in blocks of at most
// 64 KiB, within the limits; the error is the text of the failing step.
std::expected<void, std::string> download_installer(std::string_view url, int fd,
                                                    std::uint64_t expected_size,
                                                    const velm::CancellationToken& token,
                                                    const InstallSettings& settings);

std::expected<PreparedUpdate, std::string> prepare_update(const UpdateAvailable& update,
                                                          const fs::path& data_dir,
                                                          const velm::CancellationToken& token,
                                                          const InstallSettings& settings);

}  // namespace glimmary::update::prepare
