#pragma once

// Where the settings file and the application data folder are, and the start-up configuration
// read once from the environment. Both are pure functions of an environment snapshot, so nothing
// here touches the disk.

#include "server/config.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::process::launch_options {

// The application identifier: the name of the data folder and of the UI application.
inline constexpr std::string_view kApplicationId = "dev.corvane.glimmary";
inline constexpr std::string_view kSettingsFileName = "settings.json";
// The settings file when no data folder can be found at all (relative to the working folder).
inline constexpr std::string_view kFallbackSettingsFileName = "glimmary-desktop-settings.json";
inline constexpr std::string_view kDefaultCredentialService = "glimmary";

// Name to value, bytes as the operating system gives them.
using Environment = std::map<std::string, std::string, std::less<>>;

// A snapshot of the process environment.
Environment process_environment();

struct AppPaths {
  std::filesystem::path settings_path;
  std::filesystem::path data_dir;  // the folder that holds the settings file

  // GLIMMARY_VELM_SETTINGS_PATH names the settings file; else the data folder is
  // "dev.corvane.glimmary" under LOCALAPPDATA, else under $XDG_DATA_HOME (when absolute), else
  // under $HOME/.local/share (when HOME is absolute); else the settings file is
  // "glimmary-desktop-settings.json" in the working folder.
  static AppPaths resolve(const Environment& env);

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

struct CredentialStoreChoice {
  enum class Kind { System, Mock };
  Kind kind = Kind::System;
  std::string service{kDefaultCredentialService};
  std::optional<std::string> preset_token;  // Mock only

  friend bool operator==(const CredentialStoreChoice&, const CredentialStoreChoice&) = default;
};

struct LaunchOptions {
  std::filesystem::path settings_path;
  std::filesystem::path data_dir;
  std::filesystem::path dictionary_dir;
  std::filesystem::path ocr_pack_dir;
  server::config::ServerConfig server_config;
  std::string release_url;
  std::optional<std::filesystem::path> dictionary_dev_index;
  CredentialStoreChoice credential_store;
  bool history_fixture = false;
  bool mock_permissions = false;

  // Cannot fail: every variable that is absent or unusable gives its default.
  static LaunchOptions from_environment(const Environment& env);
};

}  // namespace glimmary::process::launch_options
