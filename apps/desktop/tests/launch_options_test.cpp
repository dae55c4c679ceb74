/*
 * Checks how a map of environment variables turns into the settings a start runs with. The path
 * rules come first, because the folder holding the settings file becomes the data folder, and the
 * default dictionary, OCR and log folders hang below it. The option tests then add one variable or
 * a small group at a time to a fixed base, since variables differ in trimming, letter case and bad
 * UTF-8. The last test covers how an endpoint address selects the web origin.
 */
#include "process/launch_options.hpp"

#include "debug/log_dir.hpp"
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace glimmary::process::launch_options {
namespace {

namespace config = server::config;
using Kind = CredentialStoreChoice::Kind;

TEST(AppPathsTest, ResolvesFromTheEnvironment) {
  struct Case {
    std::string name;
    Environment env;
    std::string settings_path;
    std::string data_dir;
  };
  // The order of precedence is the explicit settings path, then LOCALAPPDATA, then an absolute
  // XDG_DATA_HOME, then an absolute HOME, then the working folder. An empty value is not treated
  // alike everywhere: LOCALAPPDATA="" still counts and gives a relative folder, while
  // XDG_DATA_HOME="" falls through to HOME. The data folder is the parent of the settings path,
  // with "." where there is none. The "/" case needs its own handling, as the standard parent_path
  // would return "/" there.
  const std::vector<Case> cases = {
      {"local app data",
       {{"LOCALAPPDATA", "/home/u/AppData/Local"}, {"HOME", "/home/u"}},
       "/home/u/AppData/Local/dev.corvane.glimmary/settings.json",
       "/home/u/AppData/Local/dev.corvane.glimmary"},
      {"empty local app data is present",
       {{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}},
       "dev.corvane.glimmary/settings.json",
       "dev.corvane.glimmary"},
      {"xdg data home",
       {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
       "/xdg/dev.corvane.glimmary/settings.json",
       "/xdg/dev.corvane.glimmary"},
      {"relative xdg data home falls to home",
       {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/dev.corvane.glimmary/settings.json",
       "/home/u/.local/share/dev.corvane.glimmary"},
      {"empty xdg data home falls to home",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/dev.corvane.glimmary/settings.json",
       "/home/u/.local/share/dev.corvane.glimmary"},
      {"nothing at all", {}, "glimmary-desktop-settings.json", "."},
      {"relative home only", {{"HOME", "u"}}, "glimmary-desktop-settings.json", "."},
      {"settings path wins",
       {{"GLIMMARY_VELM_SETTINGS_PATH", "/x/s.json"}, {"LOCALAPPDATA", "/l"}},
       "/x/s.json",
       "/x"},
      {"bare file name", {{"GLIMMARY_VELM_SETTINGS_PATH", "s.json"}}, "s.json", "."},
      {"empty settings path", {{"GLIMMARY_VELM_SETTINGS_PATH", ""}, {"HOME", "/home/u"}}, "", "."},
      {"root", {{"GLIMMARY_VELM_SETTINGS_PATH", "/"}}, "/", "."},
      {"file in root", {{"GLIMMARY_VELM_SETTINGS_PATH", "/s.json"}}, "/s.json", "/"},
      {"not trimmed", {{"GLIMMARY_VELM_SETTINGS_PATH", " /x/s.json "}}, " /x/s.json ", " /x"},
      {"relative folder", {{"GLIMMARY_VELM_SETTINGS_PATH", "conf/s.json"}}, "conf/s.json", "conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = AppPaths::resolve(c.env);
    // Paths compare element by element, so a doubled separator would pass here but a trailing one
    // would not.
    EXPECT_EQ(paths.settings_path, std::filesystem::path(c.settings_path));
    EXPECT_EQ(paths.data_dir, std::filesystem::path(c.data_dir));
    // The log folder is worked out from the environment by a separate call, so this keeps both in
    // step: "conf/s.json" must give "conf" and "conf/logs".
    EXPECT_EQ(debug::diagnostics::log_dir(c.env), std::filesystem::path(c.data_dir) / "logs");
  }
}

TEST(LaunchOptionsTest, DefaultsUnderTheDataFolder) {
  auto options = LaunchOptions::from_environment({{"HOME", "/home/u"}});
  const std::filesystem::path data = "/home/u/.local/share/dev.corvane.glimmary";
  EXPECT_EQ(options.settings_path, data / "settings.json");
  EXPECT_EQ(options.data_dir, data);
  EXPECT_EQ(options.dictionary_dir, data / "dictionary-packs");
  EXPECT_EQ(options.ocr_pack_dir, data / "ocr-pack");
  EXPECT_EQ(options.dictionary_dev_index, std::nullopt);
  // With no keyring variables set, the system store is chosen with the default service name and no
  // token.
  EXPECT_EQ(options.credential_store, (CredentialStoreChoice{Kind::System, "glimmary", {}}));
  EXPECT_EQ(options.server_config.endpoint, config::kProductApiServer);
  EXPECT_EQ(options.server_config.endpoint_source, config::EndpointSource::DefaultProduction);
  EXPECT_EQ(options.release_url,
            std::string(config::kProductWebOrigin) + "/api/desktop/releases/latest");
  EXPECT_FALSE(options.history_fixture);
  EXPECT_FALSE(options.mock_permissions);

  // An empty environment still gives usable relative paths. The data folder is ".", and the
  // expected value keeps that element, because "./dictionary-packs" and "dictionary-packs" are
  // unequal as paths.
  auto fallback = LaunchOptions::from_environment({});
  EXPECT_EQ(fallback.settings_path, "glimmary-desktop-settings.json");
  EXPECT_EQ(fallback.dictionary_dir, std::filesystem::path(".") / "dictionary-packs");
}

TEST(LaunchOptionsTest, ReadsEachVariableByItsRule) {
  // The byte 0xff never occurs in UTF-8. The rest spells the accepted word, so a decoder that
  // dropped the bad byte would wrongly switch the fixture on.
  const std::string invalid_utf8 = "sample\xff";
  struct Case {
    std::string name;
    Environment env;
    std::function<void(const LaunchOptions&)> check;
  };
  // Puts the data folder at "/d", so a default such as "/d/dictionary-packs" is easy to tell from
  // an override.
  const Environment base = {{"GLIMMARY_VELM_SETTINGS_PATH", "/d/settings.json"}};
  // A standard map's merge keeps keys that are already there, so a case cannot replace the base
  // settings path through `extra`; it can only add other variables.
  auto with = [&](Environment extra) {
    Environment env = base;
    env.merge(extra);
    return env;
  };
  const std::vector<Case> cases = {
      {"dev root of spaces is ignored", with({{"GLIMMARY_DICTIONARY_DEV_ROOT", "   "}}),
       [](const LaunchOptions& o) {
         EXPECT_EQ(o.dictionary_dir, "/d/dictionary-packs");
         EXPECT_EQ(o.dictionary_dev_index, std::nullopt);
       }},
      {"dev root keeps its blank, the index does not",
       with({{"GLIMMARY_DICTIONARY_DEV_ROOT", " /packs"}}),
       [](const LaunchOptions& o) {
         // One variable feeds two results: the folder keeps the leading blank, while the index
         // path is built from the trimmed text.
         EXPECT_EQ(o.dictionary_dir, " /packs");
         EXPECT_EQ(o.dictionary_dev_index, std::filesystem::path("/packs/index.json"));
       }},
      {"dev root trimmed of unicode white space",
       with({{"GLIMMARY_DICTIONARY_DEV_ROOT", "\u3000/packs\u00a0"}}),
       [](const LaunchOptions& o) {
         // Neither U+3000 nor U+00A0 is ASCII, so trimming only ASCII blanks would leave both in
         // place and fail here.
         EXPECT_EQ(o.dictionary_dev_index, std::filesystem::path("/packs/index.json"));
       }},
      {"dev root not valid utf-8 is absent", with({{"GLIMMARY_DICTIONARY_DEV_ROOT", "/p\xc0\xaf"}}),
       [](const LaunchOptions& o) { EXPECT_EQ(o.dictionary_dir, "/d/dictionary-packs"); }},
      {"empty ocr pack is the empty path", with({{"GLIMMARY_OCR_PACK", ""}}),
       [](const LaunchOptions& o) { EXPECT_EQ(o.ocr_pack_dir, ""); }},
      {"ocr pack as given", with({{"GLIMMARY_OCR_PACK", " /ocr\xff"}}),
       [](const LaunchOptions& o) { EXPECT_EQ(o.ocr_pack_dir, " /ocr\xff"); }},
      {"fixture with blanks", with({{"GLIMMARY_VELM_HISTORY_FIXTURE", " sample\t"}}),
       [](const LaunchOptions& o) { EXPECT_TRUE(o.history_fixture); }},
      {"fixture in capitals", with({{"GLIMMARY_VELM_HISTORY_FIXTURE", "Sample"}}),
       [](const LaunchOptions& o) { EXPECT_FALSE(o.history_fixture); }},
      {"fixture not utf-8", with({{"GLIMMARY_VELM_HISTORY_FIXTURE", invalid_utf8}}),
       [](const LaunchOptions& o) { EXPECT_FALSE(o.history_fixture); }},
      {"permission mode exact", with({{"GLIMMARY_VELM_PERMISSION_MODE", "mock-granted"}}),
       [](const LaunchOptions& o) { EXPECT_TRUE(o.mock_permissions); }},
      {"permission mode with a leading blank",
       with({{"GLIMMARY_VELM_PERMISSION_MODE", " mock-granted"}}),
       [](const LaunchOptions& o) { EXPECT_FALSE(o.mock_permissions); }},
      {"keyring store in capitals", with({{"GLIMMARY_VELM_KEYRING_STORE", "MOCK"}}),
       [](const LaunchOptions& o) { EXPECT_EQ(o.credential_store.kind, Kind::System); }},
      {"token ignored with the system store",
       with({{"GLIMMARY_VELM_SESSION_TOKEN", "tok"}, {"GLIMMARY_VELM_KEYRING_SERVICE", " svc "}}),
       [](const LaunchOptions& o) {
         // The token is dropped because only the mock store takes one, but the service name still
         // applies, trimmed from " svc " to "svc".
         EXPECT_EQ(o.credential_store, (CredentialStoreChoice{Kind::System, "svc", {}}));
       }},
      {"mock store with a trimmed token",
       with({{"GLIMMARY_VELM_KEYRING_STORE", "mock"}, {"GLIMMARY_VELM_SESSION_TOKEN", " tok "}}),
       [](const LaunchOptions& o) {
         EXPECT_EQ(o.credential_store, (CredentialStoreChoice{Kind::Mock, "glimmary", "tok"}));
       }},
      {"mock store with a blank token and a blank service",
       with({{"GLIMMARY_VELM_KEYRING_STORE", "mock"},
             {"GLIMMARY_VELM_SESSION_TOKEN", "  "},
             {"GLIMMARY_VELM_KEYRING_SERVICE", " "}}),
       [](const LaunchOptions& o) {
         // Values that trim to nothing count as unset: the service returns to its default and the
         // token equals none given.
         EXPECT_EQ(o.credential_store, (CredentialStoreChoice{Kind::Mock, "glimmary", {}}));
       }},
      {"endpoint trimmed, local",
       with({{"GLIMMARY_VELM_API_ENDPOINT", " http://localhost:50051\n"}}),
       [](const LaunchOptions& o) {
         // Trimming has to come before the local check, which rejects an address with a trailing
         // blank. Only then does the local web origin follow.
         EXPECT_EQ(o.server_config,
                   (config::ServerConfig{"http://localhost:50051", "http://localhost:5173",
                                         config::EndpointSource::Environment}));
       }},
      {"blank endpoint gives the default", with({{"GLIMMARY_VELM_API_ENDPOINT", " "}}),
       [](const LaunchOptions& o) {
         // The source is checked too: a blank variable must not be reported as coming from the
         // environment.
         EXPECT_EQ(o.server_config.endpoint_source, config::EndpointSource::DefaultProduction);
       }},
      {"release url ignores the endpoint",
       with({{"GLIMMARY_VELM_API_ENDPOINT", "http://localhost:50051"}}),
       [](const LaunchOptions& o) {
         // This endpoint is local and would select the local web origin, yet the release address
         // stays on the product one.
         EXPECT_EQ(o.release_url,
                   std::string(config::kProductWebOrigin) + "/api/desktop/releases/latest");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(LaunchOptions::from_environment(c.env));
  }
}

TEST(ServerConfigTest, DerivesTheWebOriginFromTheEndpoint) {
  struct Case {
    std::string endpoint;
    bool local;
  };
  // Local means exactly http, one of three loopback hosts in lower case, and port 50051, with
  // trailing slashes ignored. A change of scheme, case or port, or a trailing blank, gives the
  // product origin.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:50051", true},
      {"http://127.0.0.1:50051//", true},
      {"http://[::1]:50051", true},
      {"http://localhost:50051/", true},
      {"http://LOCALHOST:50051", false},
      {"https://localhost:50051", false},
      {"http://localhost:50052", false},
      {"http://localhost:50051 ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The source is the same for each case, so only the address can decide whether the result is
    // local.
    auto made = config::ServerConfig::make(c.endpoint, config::EndpointSource::DefaultProduction);
    EXPECT_EQ(made.endpoint, c.endpoint);
    EXPECT_EQ(made.web_origin, c.local ? config::kLocalWebOrigin : config::kProductWebOrigin);
    EXPECT_EQ(made.is_local(), c.local);
  }
  // Both values share endpoint and origin, so they differ only if equality includes the source.
  EXPECT_NE(config::ServerConfig::make("x", config::EndpointSource::Environment),
            config::ServerConfig::make("x", config::EndpointSource::DebugLocal));
  EXPECT_EQ(config::label(config::EndpointSource::DebugLocal), "debug-local");
}

}  // namespace
}  // namespace glimmary::process::launch_options
