// The server store's endpoint change: unchanged, changed (by the source alone too) and failed,
// with its events and notifications; copies of the old client keep their own channel.

#include "server/store.hpp"

#include <gm-log/log.hpp>
#include <velm/testing.hpp>

#include <gtest/gtest.h>

namespace glimmary::server::store {
namespace {

using config::EndpointSource;
using config::ServerConfig;
using error::ServerClientError;

// Holds a store inside a test app and counts its notifications. The app is declared first and so
// destroyed last, after the subscription and the entity that belong to it.
struct Fixture {
  explicit Fixture(ServerConfig initial, ServerStore::ClientFactory factory = {}) {
    // The first client is built directly and not through the factory. A factory that counts or
    // fails therefore sees only the clients wanted for a change.
    auto client = client::ServerClient::make(std::move(initial));
    EXPECT_TRUE(client.has_value());
    entity.emplace(t.app.create(ServerStore(std::move(*client), std::move(factory))));
    subscription.emplace(t.app.observe(*entity, [this](velm::App&) { ++notified; }));
  }
  // Runs the change inside an update and then lets the dispatcher finish, so that notifications
  // have been delivered before a test reads the count.
  void change(ServerConfig requested) {
    t.app.update(*entity, [&](ServerStore& s, velm::Context<ServerStore>& cx) {
      s.change_endpoint(std::move(requested), cx);
    });
    t.dispatcher->run_until_parked();
  }
  const ServerStore& store() { return t.app.read(*entity); }

  velm::TestApp t;
  std::optional<velm::Entity<ServerStore>> entity;
  std::optional<velm::Subscription> subscription;
  int notified = 0;
};

// Asking for the configuration in use has to be free of effects: the factory is not called and
// observers hear nothing. The user still gets an event saying that the endpoint is already in use.
TEST(ServerStoreChange, TheOptionAlreadyInUse) {
  const auto local = ServerConfig::make("http://127.0.0.1:50051", EndpointSource::DebugLocal);
  int built = 0;
  // Counts the calls and then builds a real client, so a change that went through by mistake would
  // show up in the count and not as a failed build.
  Fixture f(local, [&built](ServerConfig config) {
    ++built;
    return client::ServerClient::make(std::move(config));
  });
  gm_log::Capture logs;
  f.change(local);
  auto event =
      logs.find("Glimmary server endpoint unchanged",
                {{"operation", "server_endpoint_change"},
                 {"endpoint", "http://127.0.0.1:50051"},
                 {"user_event", "Server endpoint already uses Local API: 127.0.0.1:50051."}});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->target, kTarget);
  EXPECT_EQ(event->level, gm_log::Level::Info);
  EXPECT_EQ(built, 0);
  EXPECT_EQ(f.notified, 0);
}

// The endpoint text is the same on both sides, so only the comparison of the sources can find the
// change. A check of the text alone would report it as unchanged and keep the old source.
TEST(ServerStoreChange, TheSourceAloneIsAChange) {
  const auto from_env = ServerConfig::make("https://api.example", EndpointSource::Environment);
  Fixture f(from_env);
  // This is a copy taken before the change, standing for a call still in progress. It has to keep
  // working with what it was made from.
  const auto old_client = f.store().client();
  gm_log::Capture logs;
  const auto production =
      ServerConfig::make("https://api.example", EndpointSource::DefaultProduction);
  f.change(production);
  EXPECT_EQ(f.store().config(), production);
  EXPECT_EQ(f.notified, 1);
  auto event = logs.find("Changed Glimmary server endpoint",
                         {{"operation", "server_endpoint_change"},
                          {"from", "https://api.example"},
                          {"from_source", "environment"},
                          {"to", "https://api.example"},
                          {"to_source", "default-production"},
                          {"user_event", "Server endpoint changed to Cloud API: api.example."}});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, gm_log::Level::Info);
  // A new runtime and an empty channel cell; the old copy keeps its own.
  const auto new_client = f.store().client();
  EXPECT_NE(new_client.runtime(), old_client.runtime());
  EXPECT_NE(new_client.channel_cell(), old_client.channel_cell());
  // The copy still reports the old source, so replacing the store's client does not reach into
  // copies handed out earlier.
  EXPECT_EQ(old_client.config(), from_env);
}

// When the new client cannot be built, the store keeps its configuration and does not notify. The
// error text goes into the warning and into the sentence for the user.
TEST(ServerStoreChange, AFailedChangeKeepsTheCurrentClient) {
  const auto production =
      ServerConfig::make("https://api.example", EndpointSource::DefaultProduction);
  // Thread creation cannot be made to fail here, so the factory reports the runtime error.
  Fixture f(production, [](ServerConfig) -> std::expected<client::ServerClient, ServerClientError> {
    return std::unexpected(ServerClientError::of(error::ServerClientErrorKind::Variant::Runtime,
                                                 "Resource temporarily unavailable", true));
  });
  gm_log::Capture logs;
  f.change(ServerConfig::make("http://127.0.0.1:50051", EndpointSource::DebugLocal));
  EXPECT_EQ(f.store().config(), production);
  EXPECT_EQ(f.notified, 0);
  auto event =
      logs.find("Could not change Glimmary server endpoint",
                {{"operation", "server_endpoint_change"},
                 {"from", "https://api.example"},
                 {"to", "http://127.0.0.1:50051"},
                 {"error", "runtime: Resource temporarily unavailable"},
                 {"user_event",
                  "Could not change server endpoint: runtime: Resource temporarily unavailable"}});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, gm_log::Level::Warn);
}

}  // namespace
}  // namespace glimmary::server::store
