#pragma once

// Where the session token lives between runs: the Secret Service (through libsecret), or an
// in-memory store for tests. Entries are addressed by a service name and a user name; the
// password is the secret. Reading and deleting tell a missing entry apart from other failures;
// a session without any Secret Service holds no entry.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace glimmary::account::credential_store {

struct StoreError {
  enum class Kind { NoEntry, Other };
  Kind kind = Kind::Other;
  std::string text;  // the store's own description

  static StoreError no_entry() { return {Kind::NoEntry, "no matching entry found"}; }
  // The session has no Secret Service at all: nothing can have been saved, so reading and
  // deleting find no entry (writing fails with its own text).
  static StoreError no_service() {
    return {Kind::NoEntry, "no Secret Service provider is on the session bus"};
  }
};

class Store {
 public:
  virtual ~Store() = default;
  // Checks that an entry can be addressed; the store's text when it cannot.
  virtual std::expected<void, std::string> open(std::string_view service,
                                                std::string_view user) = 0;
  virtual std::expected<void, StoreError> set_password(std::string_view service,
                                                       std::string_view user,
                                                       std::string_view password) = 0;
  virtual std::expected<std::string, StoreError> get_password(std::string_view service,
                                                              std::string_view user) = 0;
  virtual std::expected<void, StoreError> delete_credential(std::string_view service,
                                                            std::string_view user) = 0;
};

// Empty when made; guarded by a mutex, so every thread sees the same contents.
std::shared_ptr<Store> make_memory_store();
// The Secret Service of the user's session, the default collection.
std::shared_ptr<Store> make_secret_service_store();

enum class Kind { System, Mock };

// The process-wide store: the first call installs a new store of `kind`; later calls answer
// the installed one, whatever they ask for.
std::shared_ptr<Store> process_store(Kind kind);

// Replaces the process-wide store (tests put a store of their own in place).
void install_process_store(std::shared_ptr<Store> store);

}  // namespace glimmary::account::credential_store
