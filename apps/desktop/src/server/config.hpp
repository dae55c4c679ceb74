#pragma once

// The gRPC endpoint the server client talks to, the web origin that belongs to it and where the
// endpoint came from.

#include <cstdint>
#include <string>
#include <string_view>

namespace glimmary::server::config {

// Addresses of the product's own servers: settings of the build (apps/desktop/CMakeLists.txt),
// loopback in test and CI builds.
inline constexpr std::string_view kProductApiServer = GLIMMARY_PRODUCT_API_SERVER;
inline constexpr std::string_view kProductWebOrigin = GLIMMARY_PRODUCT_WEB_ORIGIN;
// The release contract the update check reads; by default the web origin's
// "/api/desktop/releases/latest".
inline constexpr std::string_view kReleaseContractUrl = GLIMMARY_RELEASE_CONTRACT_URL;
// The web origin of a locally run server (a local web development server).
inline constexpr std::string_view kLocalWebOrigin = "http://localhost:5173";
// The Debug tab's "Local" choice.
inline constexpr std::string_view kDebugLocalEndpoint = "http://127.0.0.1:50051";

enum class EndpointSource : std::uint8_t { DefaultProduction = 0, Environment = 1, DebugLocal = 2 };

// "default-production", "environment" or "debug-local", as log fields carry it.
std::string_view label(EndpointSource source);

struct ServerConfig {
  std::string endpoint;    // exactly as given, nothing trimmed or validated
  std::string web_origin;  // derived from the endpoint, never supplied by the caller
  EndpointSource endpoint_source = EndpointSource::DefaultProduction;

  // Derives the web origin: the local one for the three loopback endpoints (trailing slashes
  // aside), the product's otherwise. Never fails. (Named `make` because `new` is taken.)
  static ServerConfig make(std::string endpoint, EndpointSource source);

  // Local exactly when the web origin is the local one, whatever the source.
  bool is_local() const { return web_origin == kLocalWebOrigin; }

  // "Local API: " or "Cloud API: " and the endpoint's host (client::endpoint_host), as the Debug
  // tab and the store's notices show the configuration.
  std::string api_label() const;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

}  // namespace glimmary::server::config
