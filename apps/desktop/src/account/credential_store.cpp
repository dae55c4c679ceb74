#include "account/credential_store.hpp"

#include <libsecret/secret.h>

#include <map>
#include <mutex>
#include <utility>

namespace glimmary::account::credential_store {
namespace {

class MemoryStore final : public Store {
 public:
  std::expected<void, std::string> open(std::string_view, std::string_view) override { return {}; }
  std::expected<void, StoreError> set_password(std::string_view service, std::string_view user,
                                               std::string_view password) override {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(user)}] = std::string(password);
    return {};
  }
  std::expected<std::string, StoreError> get_password(std::string_view service,
                                                      std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::unexpected(StoreError::no_entry());
    return it->second;
  }
  std::expected<void, StoreError> delete_credential(std::string_view service,
                                                    std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (entries_.erase({std::string(service), std::string(user)}) == 0) {
      return std::unexpected(StoreError::no_entry());
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

const SecretSchema* token_schema() {
  static const SecretSchema schema = {"dev.corvane.glimmary.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

constexpr std::string_view kNoService =
    "no Secret Service provider is on the session bus, so the session cannot be kept";

// True when the session has no Secret Service at all (no session bus, or nothing owns or can be
// started for the service's name): then there is no saved entry, rather than an unreadable one.
bool service_absent(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

bool session_bus_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

// A failure of the service as the store reports it; an absent service is `absent`.
StoreError failure(GError* error, StoreError absent) {
  if (service_absent(error)) {
    g_error_free(error);
    return absent;
  }
  return StoreError{StoreError::Kind::Other, take_error(error)};
}

StoreError no_service_write() {
  return StoreError{StoreError::Kind::Other, std::string(kNoService)};
}

class SecretServiceStore final : public Store {
 public:
  std::expected<void, std::string> open(std::string_view service, std::string_view) override {
    if (service.empty()) return std::unexpected(std::string("empty service name"));
    return {};
  }
  std::expected<void, StoreError> set_password(std::string_view service, std::string_view user,
                                               std::string_view password) override {
    const std::string s(service), u(user), p(password);
    const std::string label = "Glimmary session (" + s + ")";
    if (!session_bus_present()) return std::unexpected(no_service_write());
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(), nullptr, &error,
        "service", s.c_str(), "account", u.c_str(), nullptr);
    if (!ok) return std::unexpected(failure(error, no_service_write()));
    return {};
  }
  std::expected<std::string, StoreError> get_password(std::string_view service,
                                                      std::string_view user) override {
    const std::string s(service), u(user);
    if (!session_bus_present()) return std::unexpected(StoreError::no_service());
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service",
                                                s.c_str(), "account", u.c_str(), nullptr);
    if (error) return std::unexpected(failure(error, StoreError::no_service()));
    if (!secret) return std::unexpected(StoreError::no_entry());
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }
  std::expected<void, StoreError> delete_credential(std::string_view service,
                                                    std::string_view user) override {
    const std::string s(service), u(user);
    if (!session_bus_present()) return std::unexpected(StoreError::no_service());
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(token_schema(), nullptr, &error, "service",
                                                        s.c_str(), "account", u.c_str(), nullptr);
    if (error) return std::unexpected(failure(error, StoreError::no_service()));
    if (!removed) return std::unexpected(StoreError::no_entry());
    return {};
  }
};

std::mutex process_mutex;
std::shared_ptr<Store>& process_slot() {
  static std::shared_ptr<Store> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Store> make_memory_store() {
  return std::make_shared<MemoryStore>();
}

std::shared_ptr<Store> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

std::shared_ptr<Store> process_store(Kind kind) {
  std::lock_guard lock(process_mutex);
  auto& slot = process_slot();
  if (!slot) slot = kind == Kind::Mock ? make_memory_store() : make_secret_service_store();
  return slot;
}

void install_process_store(std::shared_ptr<Store> store) {
  std::lock_guard lock(process_mutex);
  process_slot() = std::move(store);
}

}  // namespace glimmary::account::credential_store
