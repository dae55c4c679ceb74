/*
 * Turns a snapshot of the process environment into the launch options. Variables are read at three
 * levels of strictness: raw bytes for paths, valid UTF-8 text for switches, and trimmed non-blank
 * text for endpoint and credential values. The paths are resolved first, because the dictionary
 * and OCR folders default to places under the data folder. The helpers return views into the
 * environment map, so the map must outlive them; the options hold their own copies.
 */
#include "launch_options.hpp"

#include <algorithm>
#include <cstdint>

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace glimmary {

namespace {

// The raw value: present or absent; an empty value is present.
std::optional<std::string_view> raw(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Decodes one UTF-8 scalar value at `pos`; nothing for an invalid sequence (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<char32_t> decode(std::string_view s, std::size_t& pos) {
  // `pos` must be below `s.size()`. It moves past the sequence on success and stays put on
  // failure. Example: E2 80 A8 starts with cp = 2, becomes 0x80, then 0x2028, and `pos` grows by
  // 3.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out every bad value: E0 9F BF decodes to 0x7FF, which is
  // overlong, and F4 90 80 80 to 0x110000, which is too large.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (!decode(s, pos)) return false;
  }
  return true;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Leading and trailing Unicode white space removed; `s` must be valid UTF-8.
std::string_view trim(std::string_view s) {
  // Starting with begin past end makes an all-blank text come out empty. For " ab " the loop
  // leaves begin = 1 and end = 3, so two bytes are kept; white space between words stays.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t at = pos;
    // The dereference relies on the validity check in `text`; an invalid sequence would give an
    // empty optional here.
    char32_t c = *decode(s, pos);
    if (!is_white_space(c)) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

// The text value: absent when unset or not valid UTF-8.
std::optional<std::string_view> text(const Environment& env, std::string_view name) {
  auto value = raw(env, name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

// The trimmed text value, when it is not blank.
std::optional<std::string_view> non_blank(const Environment& env, std::string_view name) {
  auto value = text(env, name);
  if (!value) return std::nullopt;
  auto trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Empty and relative values count as unset, so the caller moves on to its next candidate.
std::optional<std::filesystem::path> absolute_dir(const Environment& env, std::string_view name) {
  auto value = raw(env, name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

// The parent folder of a settings file: "." when the path is empty, a root alone, or a bare
// file name. Trailing separators do not count as a component.
std::filesystem::path settings_parent(std::string_view value) {
  while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  // With trailing separators gone, "/a/b/" has the parent "/a"; otherwise parent_path would return
  // "/a/b".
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
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// The first match wins: the explicit settings path, LOCALAPPDATA, XDG_DATA_HOME, then HOME. With
// only HOME=/home/u, the base is /home/u/.local/share and the application id is appended. With
// none of them, the fallback file name is used in the working directory.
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

  // A blank value counts as unset; the development index is assigned in this branch only.
  auto dev_root = text(env, "GLIMMARY_DICTIONARY_DEV_ROOT");
  if (dev_root && !trim(*dev_root).empty()) {
    options.dictionary_dir = std::filesystem::path(*dev_root);
    options.dictionary_dev_index = std::filesystem::path(trim(*dev_root)) / "index.json";
  } else {
    options.dictionary_dir = paths.data_dir / "dictionary-packs";
  }

  auto ocr_pack = raw(env, "GLIMMARY_OCR_PACK");
  options.ocr_pack_dir = ocr_pack ? std::filesystem::path(*ocr_pack) : paths.data_dir / "ocr-pack";

  auto fixture = text(env, "GLIMMARY_VELM_HISTORY_FIXTURE");
  options.history_fixture = fixture && trim(*fixture) == "sample";

  if (auto endpoint = non_blank(env, "GLIMMARY_VELM_API_ENDPOINT")) {
    options.server_config =
        config::ServerConfig::make(std::string(*endpoint), config::EndpointSource::Environment);
  } else {
    options.server_config = config::ServerConfig::make(std::string(config::kProductApiServer),
                                                       config::EndpointSource::DefaultProduction);
  }
  options.release_url = std::string(config::kProductWebOrigin) + "/api/desktop/releases/latest";

  // An unset variable compares unequal, so the mock needs the exact text, without surrounding
  // spaces.
  options.mock_permissions = text(env, "GLIMMARY_VELM_PERMISSION_MODE") == "mock-granted";

  CredentialStoreChoice store;
  if (text(env, "GLIMMARY_VELM_KEYRING_STORE") == "mock") {
    store.kind = CredentialStoreChoice::Kind::Mock;
  }
  if (auto service = non_blank(env, "GLIMMARY_VELM_KEYRING_SERVICE")) {
    store.service = std::string(*service);
  }
  // The token variable is read for the mock store only; with any other kind it has no effect.
  if (store.kind == CredentialStoreChoice::Kind::Mock) {
    if (auto token = non_blank(env, "GLIMMARY_VELM_SESSION_TOKEN")) {
      store.preset_token = std::string(*token);
    }
  }
  options.credential_store = std::move(store);
  return options;
}

}  // namespace glimmary
