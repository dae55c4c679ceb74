#include "server/store.hpp"

#include <gm-log/log.hpp>

namespace glimmary::server::store {

void ServerStore::change_endpoint(config::ServerConfig requested, velm::Context<ServerStore>& cx) {
  const config::ServerConfig& current = client_.config();
  const std::string label = requested.api_label();
  if (requested == current) {
    gm_log::info(kTarget, "Glimmary server endpoint unchanged",
                 {{"operation", "server_endpoint_change"},
                  {"endpoint", requested.endpoint},
                  {"user_event", "Server endpoint already uses " + label + "."}});
    return;
  }
  auto made = factory_ ? factory_(requested) : client::ServerClient::make(requested);
  if (!made) {
    const std::string text = made.error().display();
    gm_log::warn(kTarget, "Could not change Glimmary server endpoint",
                 {{"operation", "server_endpoint_change"},
                  {"from", current.endpoint},
                  {"to", requested.endpoint},
                  {"error", text},
                  {"user_event", "Could not change server endpoint: " + text}});
    return;
  }
  const config::ServerConfig previous = current;
  // Jobs holding copies of the old client finish on its runtime; it ends with the last copy.
  client_ = std::move(*made);
  gm_log::info(kTarget, "Changed Glimmary server endpoint",
               {{"operation", "server_endpoint_change"},
                {"from", previous.endpoint},
                {"from_source", config::label(previous.endpoint_source)},
                {"to", requested.endpoint},
                {"to_source", config::label(requested.endpoint_source)},
                {"user_event", "Server endpoint changed to " + label + "."}});
  cx.notify();
}

}  // namespace glimmary::server::store
