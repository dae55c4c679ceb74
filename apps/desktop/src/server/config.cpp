/*
 * Builds an endpoint's configuration and the texts shown for it. The web origin follows from
 * comparing the endpoint with a fixed loopback list, and the label's "Local" or "Cloud" rests on
 * that origin, never on the source.
 */
#include "server/config.hpp"

#include "server/client.hpp"

#include <array>

namespace glimmary::server::config {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackEndpoints = {
    "http://127.0.0.1:50051", "http://localhost:50051", "http://[::1]:50051"};

}  // namespace

std::string_view label(EndpointSource source) {
  switch (source) {
    case EndpointSource::DefaultProduction:
      return "default-production";
    case EndpointSource::Environment:
      return "environment";
    case EndpointSource::DebugLocal:
      return "debug-local";
  }
  return "default-production";
}

ServerConfig ServerConfig::make(std::string endpoint, EndpointSource source) {
  std::string_view view = endpoint;
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  bool local = false;
  for (auto loopback : kLoopbackEndpoints) local = local || view == loopback;
  std::string origin(local ? kLocalWebOrigin : kProductWebOrigin);
  return ServerConfig{std::move(endpoint), std::move(origin), source};
}

std::string ServerConfig::api_label() const {
  return std::string(is_local() ? "Local API: " : "Cloud API: ") + client::endpoint_host(endpoint);
}

}  // namespace glimmary::server::config
