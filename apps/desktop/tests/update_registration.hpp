#pragma once

// An installation registration of the test's own: XDG_CONFIG_HOME points at `config` for as
// long as this lives, and put() writes the registration file's text.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace glimmary::update::testing {

class ScopedRegistration {
 public:
  explicit ScopedRegistration(std::filesystem::path config) : config_(std::move(config)) {
    std::filesystem::create_directories(config_ / "glimmary");
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    if (saved) saved_ = saved;
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  ~ScopedRegistration() {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

  std::filesystem::path file() const { return config_ / "glimmary" / "installation"; }
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  void put_folder(const std::filesystem::path& folder) const { put(folder.native() + "\n"); }

 private:
  std::filesystem::path config_;
  std::optional<std::string> saved_;
};

}  // namespace glimmary::update::testing
