#pragma once

// One lock per packs folder. Every install, removal and scan takes it, so that the start-up
// install and a user's install of the same pack cannot interleave and leave a torn file, and a
// scan never opens a pack while it is being replaced. Re-entrant on one thread, so a worker that
// holds it may still run a scan.

#include <filesystem>
#include <memory>
#include <mutex>

namespace glimmary::dictionary::runtime {

class PacksFolderLock {
 public:
  explicit PacksFolderLock(const std::filesystem::path& packs_folder);
  PacksFolderLock(PacksFolderLock&&) noexcept = default;
  PacksFolderLock& operator=(PacksFolderLock&&) noexcept = default;
  ~PacksFolderLock() = default;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace glimmary::dictionary::runtime
