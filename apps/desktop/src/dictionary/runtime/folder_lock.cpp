#include "dictionary/runtime/folder_lock.hpp"

#include <map>
#include <string>
#include <system_error>

namespace glimmary::dictionary::runtime {
namespace {

// Folders are few and live as long as the process, so their mutexes are never dropped.
std::recursive_mutex& folder_mutex(const std::filesystem::path& folder) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  std::string key = (ec ? folder : absolute).lexically_normal().string();
  while (key.size() > 1 && key.ends_with('/')) key.pop_back();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

}  // namespace

PacksFolderLock::PacksFolderLock(const std::filesystem::path& packs_folder)
    : lock_(folder_mutex(packs_folder)) {}

}  // namespace glimmary::dictionary::runtime
