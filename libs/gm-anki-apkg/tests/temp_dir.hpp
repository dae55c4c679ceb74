#pragma once

#include <filesystem>
#include <string>

#include <stdlib.h>

namespace gm_anki_apkg::test {

// A private folder under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gm-anki-apkg-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace gm_anki_apkg::test
