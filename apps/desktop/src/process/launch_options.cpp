#include "process/launch_options.hpp"

#include "util/unicode_text.hpp"

#include <algorithm>
#include <cstdint>

extern char** environ;

namespace glimmary::process::launch_options {

namespace {

// The raw value: present or absent; an empty value is present.
std::optional<std::string_view> raw(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return std::string_view(it->second);
}

using util::unicode_text::trim_white_space;

// The text value: absent when unset or not valid UTF-8.
std::optional<std::string_view> text(const Environment& env, std::string_view name) {
  auto value = raw(env, name);
  if (!value || !util::unicode_text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The trimmed text value, when it is not blank.
std::optional<std::string_view> non_blank(const Environment& env, std::string_view name) {
  auto value = text(env, name);
  if (!value) return std::nullopt;
  auto trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::filesystem::path> absolute_dir(const Environment& env, std::string_view name) {
  auto value = raw(env, name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The parent folder of a settings file: "." when the path is empty, a root alone, or a bare
// file name. Trailing separators do not count as a component.
std::filesystem::path settings_parent(std::string_view value) {
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  std::filesystem::path path(value);
  if (!path.has_relative_path()) return ".";
  auto parent = path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

AppPaths AppPaths::resolve(const Environment& env) {
  if (auto settings = raw(env, "GLIMMARY_VELM_SETTINGS_PATH")) {
    return {std::filesystem::path(*settings), settings_parent(*settings)};
  }
  std::optional<std::filesystem::path> base;
  if (auto local = raw(env, "LOCALAPPDATA")) {
    base = std::filesystem::path(*local);
  } else if (auto xdg = absolute_dir(env, "XDG_DATA_HOME")) {
    base = std::move(xdg);
  } else if (auto home = absolute_dir(env, "HOME")) {
    base = *home / ".local" / "share";
  }
  if (base) {
    auto data_dir = *base / kApplicationId;
    return {data_dir / kSettingsFileName, data_dir};
  }
  return {std::filesystem::path(kFallbackSettingsFileName), "."};
}

LaunchOptions LaunchOptions::from_environment(const Environment& env) {
  namespace config = server::config;
  auto paths = AppPaths::resolve(env);
  LaunchOptions options;
  options.settings_path = paths.settings_path;
  options.data_dir = paths.data_dir;

  auto dev_root = text(env, "GLIMMARY_DICTIONARY_DEV_ROOT");
  if (dev_root && !trim_white_space(*dev_root).empty()) {
    options.dictionary_dir = std::filesystem::path(*dev_root);
    options.dictionary_dev_index =
        std::filesystem::path(trim_white_space(*dev_root)) / "index.json";
  } else {
    options.dictionary_dir = paths.data_dir / "dictionary-packs";
  }

  auto ocr_pack = raw(env, "GLIMMARY_OCR_PACK");
  options.ocr_pack_dir = ocr_pack ? std::filesystem::path(*ocr_pack) : paths.data_dir / "ocr-pack";

  auto fixture = text(env, "GLIMMARY_VELM_HISTORY_FIXTURE");
  options.history_fixture = fixture && trim_white_space(*fixture) == "sample";

  if (auto endpoint = non_blank(env, "GLIMMARY_VELM_API_ENDPOINT")) {
    options.server_config =
        config::ServerConfig::make(std::string(*endpoint), config::EndpointSource::Environment);
  } else {
    options.server_config = config::ServerConfig::make(std::string(config::kProductApiServer),
                                                       config::EndpointSource::DefaultProduction);
  }
  options.release_url = std::string(config::kReleaseContractUrl);

  options.mock_permissions = text(env, "GLIMMARY_VELM_PERMISSION_MODE") == "mock-granted";

  CredentialStoreChoice store;
  if (text(env, "GLIMMARY_VELM_KEYRING_STORE") == "mock") {
    store.kind = CredentialStoreChoice::Kind::Mock;
  }
  if (auto service = non_blank(env, "GLIMMARY_VELM_KEYRING_SERVICE")) {
    store.service = std::string(*service);
  }
  if (store.kind == CredentialStoreChoice::Kind::Mock) {
    if (auto token = non_blank(env, "GLIMMARY_VELM_SESSION_TOKEN")) {
      store.preset_token = std::string(*token);
    }
  }
  options.credential_store = std::move(store);
  return options;
}

}  // namespace glimmary::process::launch_options
