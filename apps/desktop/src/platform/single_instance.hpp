#pragma once

// One running instance per user and application data folder.
//
// The owner holds an exclusive flock on "Glimmary.Instance.<identity>.lock" and listens on the
// Unix socket "Glimmary.Instance.<identity>.sock", both in $XDG_RUNTIME_DIR (else in the data
// folder). A second start finds the lock taken, connects, sends the activation request and ends.
// The kernel drops the lock of a process that dies, so a crashed owner never blocks the next
// start; the new owner replaces the stale socket while it holds the lock.

#include "process/launch_options.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::platform::single_instance {

inline constexpr std::string_view kTarget = "glimmary_desktop::platform::single_instance";

// The whole request stream (the client shuts its side down after it); anything else is ignored.
inline constexpr std::string_view kActivationRequest = "Glimmary.Instance.v1 activate";
inline constexpr char kAccepted = '1';
inline constexpr char kNotAccepted = '0';

// How long a second start looks for the owner's socket, and how often.
inline constexpr std::chrono::milliseconds kOwnerSearchLimit{5000};
inline constexpr std::chrono::milliseconds kOwnerSearchInterval{20};
// How long a second start waits for the owner's reply.
inline constexpr std::chrono::milliseconds kActivationTimeout{5000};
// How long the owner waits for a connected client's request; each connection has its own limit,
// so idle ones never hold up the others.
inline constexpr std::chrono::milliseconds kRequestTimeout{1000};
// How long the owner waits for its main loop to take a request; within the second start's wait.
inline constexpr std::chrono::milliseconds kMainLoopReplyWait{4000};
// Connections served at once; further ones are closed at once until one ends.
inline constexpr std::size_t kMaxConnections = 32;

inline constexpr std::string_view kActivationUnavailable =
    "Glimmary already owns this data directory, but its activation socket is unavailable (it may "
    "be in another login session).";
inline constexpr std::string_view kOwnerDisappeared =
    "The running Glimmary instance disappeared during activation. Try again.";
inline constexpr std::string_view kActivationNotAccepted =
    "Glimmary is already running but did not accept activation. Wait for it to finish starting "
    "or close it, then try again.";

// Tells the second start whether its request was accepted. Callable once, from any thread.
using ActivationReply = std::move_only_function<void(bool accepted)>;
// Called on the owner's listener thread for each valid request. The reply is to come from the
// owner's main loop, once the request is in the activation channel (false when its receiving end
// is gone): an owner whose main loop is blocked never says yes. No reply within
// kMainLoopReplyWait counts as not accepted.
using ActivationSender = std::move_only_function<void(ActivationReply reply)>;

// SHA-256, as 64 lowercase hex characters, of the effective uid (4 bytes), the data folder's
// device number (8 bytes) and its inode number (8 bytes), little-endian, in that order. The
// folder must exist.
std::expected<std::string, std::string> instance_identity(const std::filesystem::path& data_dir);

// $XDG_RUNTIME_DIR when it is an absolute path, else the data folder.
std::filesystem::path ownership_dir(const process::launch_options::Environment& env,
                                    const std::filesystem::path& data_dir);
std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view identity);
std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view identity);

// Only a process of the owner's own user may activate it.
bool peer_allowed(const ucred& peer, uid_t owner_uid);

// Held by the owner until the application has returned.
class InstanceOwnership {
 public:
  struct State;
  explicit InstanceOwnership(std::unique_ptr<State> state);
  InstanceOwnership(InstanceOwnership&&) noexcept;
  InstanceOwnership& operator=(InstanceOwnership&&) noexcept;
  // Releases, closes the lock file, then drops the activation sender.
  ~InstanceOwnership();

  // Stops accepting requests, removes the socket and unlocks. Failures are logged. Idempotent.
  void release();

 private:
  std::unique_ptr<State> state_;
};

struct Owned {
  InstanceOwnership ownership;
};
struct ActivatedExisting {};
using InstanceAcquisition = std::variant<Owned, ActivatedExisting>;

// Takes ownership of `identity` in `dir`, or delivers one activation request to its owner.
std::expected<InstanceAcquisition, std::string> acquire(const std::filesystem::path& dir,
                                                        std::string_view identity,
                                                        ActivationSender sender);

}  // namespace glimmary::platform::single_instance
