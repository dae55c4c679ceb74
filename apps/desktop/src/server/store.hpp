#pragma once

// The store that holds the application's one server client; the Debug tab's endpoint choice
// replaces it through change_endpoint.

#include "server/client.hpp"
#include "server/config.hpp"

#include <velm/app.hpp>

#include <expected>
#include <functional>
#include <string_view>

namespace glimmary::server::store {

inline constexpr std::string_view kTarget = "glimmary_desktop::server::store";

class ServerStore {
 public:
  // Builds a client for a configuration; ServerClient::make unless a test says otherwise.
  using ClientFactory = std::function<std::expected<client::ServerClient, error::ServerClientError>(
      config::ServerConfig)>;

  explicit ServerStore(client::ServerClient client, ClientFactory factory = {})
      : client_(std::move(client)), factory_(std::move(factory)) {}

  const config::ServerConfig& config() const { return client_.config(); }
  // A copy for a job: it shares this client's runtime and channel.
  client::ServerClient client() const { return client_; }

  // Replaces the client when `requested` differs from the current configuration in any field;
  // logs the outcome and notifies observers only on a real change.
  void change_endpoint(config::ServerConfig requested, velm::Context<ServerStore>& cx);

 private:
  client::ServerClient client_;
  ClientFactory factory_;
};

}  // namespace glimmary::server::store
