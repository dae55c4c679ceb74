#include "platform/single_instance.hpp"

#include "util/checksum.hpp"

#include <gm-log/log.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace glimmary::platform::single_instance {

namespace {

std::string errno_text(int error) {
  return std::system_category().message(error);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A socket address for a path that may be longer than sun_path allows: such a path is reached
// through the folder's descriptor under /proc/self/fd, which stays open while the address lives.
struct SocketAddress {
  Fd dir;
  sockaddr_un addr{};
  socklen_t len = 0;

  static std::expected<SocketAddress, std::string> make(const std::filesystem::path& path) {
    SocketAddress result;
    std::string text = path.string();
    if (text.size() >= sizeof(result.addr.sun_path)) {
      result.dir = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!result.dir) return std::unexpected(errno_text(errno));
      text = fmt::format("/proc/self/fd/{}/{}", result.dir.get(), path.filename().string());
      if (text.size() >= sizeof(result.addr.sun_path)) {
        return std::unexpected(errno_text(ENAMETOOLONG));
      }
    }
    result.addr.sun_family = AF_UNIX;
    std::memcpy(result.addr.sun_path, text.data(), text.size());
    result.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
  }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side down, at most `limit` bytes; nothing on a time-out, an
// error or a longer stream.
std::optional<std::string> read_to_end(int fd, std::size_t limit, std::chrono::milliseconds wait) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<char, 64> buffer{};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (data.size() > limit) return std::nullopt;
  }
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Replies of the main loop on their way back to the listener thread. Shared with the reply
// callbacks, which may outlive the listener.
struct ReplyBox {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, bool>> replies;
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void push(std::uint64_t id, bool accepted) {
    std::lock_guard lock(mutex);
    replies.emplace_back(id, accepted);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof(one));
  }
  std::vector<std::pair<std::uint64_t, bool>> take() {
    std::lock_guard lock(mutex);
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof(count));
    return std::exchange(replies, {});
  }
};

// A reply the main loop owes: one that is dropped unanswered (the loop ended first) says no at
// once instead of leaving the second start to its time-out.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<ReplyBox> box, std::uint64_t id) : box_(std::move(box)), id_(id) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (box_) box_->push(id_, false);
  }
  void give(bool accepted) {
    if (box_) std::exchange(box_, nullptr)->push(id_, accepted);
  }

 private:
  std::shared_ptr<ReplyBox> box_;
  std::uint64_t id_;
};

// One connected second start: reading its request, then waiting for the main loop's reply, each
// phase with its own deadline.
struct Connection {
  std::uint64_t id = 0;
  Fd fd;
  std::string request;
  bool awaiting_reply = false;
  Clock::time_point deadline;
};

}  // namespace

struct InstanceOwnership::State {
  std::filesystem::path socket_file;
  Fd lock;
  Fd listener;
  Fd wake;
  std::thread thread;
  std::atomic<bool> accepting{true};
  bool released = false;
  ActivationSender sender;
  std::shared_ptr<ReplyBox> replies = std::make_shared<ReplyBox>();
  std::vector<Connection> connections;
  std::uint64_t next_id = 1;

  void accept_one() {
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) return;
    auto cred = peer_credentials(connection.get());
    if (!cred || !peer_allowed(*cred, ::geteuid())) {
      gm_log::warn(kTarget, "Refused activation request from another user",
                   {{"operation", "single_instance"},
                    {"reason", "foreign_peer"},
                    {"peer_uid", cred ? static_cast<std::int64_t>(cred->uid) : -1}});
      return;
    }
    if (connections.size() >= kMaxConnections) return;  // closed; the client may try again
    connections.push_back(
        Connection{next_id++, std::move(connection), {}, false, Clock::now() + kRequestTimeout});
  }

  // Reads what has arrived; false once the connection is done with (closed).
  bool read_request(Connection& c) {
    std::array<char, 64> buffer{};
    for (;;) {
      ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n > 0) {
        c.request.append(buffer.data(), static_cast<std::size_t>(n));
        if (c.request.size() > kActivationRequest.size()) break;
        continue;
      }
      break;  // the client shut its side down: the request is complete
    }
    if (c.request != kActivationRequest) {
      gm_log::debug(kTarget, "Ignored malformed activation request",
                    {{"operation", "single_instance"}, {"reason", "malformed_request"}});
      return false;
    }
    if (!accepting.load() || !sender) {
      send_all(c.fd.get(), std::string_view(&kNotAccepted, 1));
      return false;
    }
    c.awaiting_reply = true;
    c.deadline = Clock::now() + kMainLoopReplyWait;
    sender([pending = std::make_unique<PendingReply>(replies, c.id)](bool accepted) {
      pending->give(accepted);
    });
    return true;
  }

  void deliver_replies() {
    for (auto [id, accepted] : replies->take()) {
      auto it = std::find_if(connections.begin(), connections.end(),
                             [id = id](const Connection& c) { return c.id == id; });
      if (it == connections.end()) continue;  // the connection gave up already
      send_all(it->fd.get(), std::string_view(accepted ? &kAccepted : &kNotAccepted, 1));
      connections.erase(it);
    }
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{
          {listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {replies->wake.get(), POLLIN, 0}};
      for (const auto& c : connections) {
        fds.push_back({c.fd.get(), static_cast<short>(c.awaiting_reply ? 0 : POLLIN), 0});
      }
      int timeout = -1;
      const auto now = Clock::now();
      for (const auto& c : connections) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(c.deadline - now, Clock::duration{}));
        if (timeout < 0 || left.count() < timeout) timeout = static_cast<int>(left.count());
      }
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (fds[2].revents & POLLIN) deliver_replies();
      // Connections first (the accept below may add to the list the indices refer to).
      std::vector<std::uint64_t> done;
      for (std::size_t i = 3; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = std::find_if(connections.begin(), connections.end(),
                               [fd = fds[i].fd](const Connection& c) { return c.fd.get() == fd; });
        if (it == connections.end()) continue;
        // While a reply is pending only a hang-up is watched for: the client went away.
        if (it->awaiting_reply || !read_request(*it)) done.push_back(it->id);
      }
      const auto later = Clock::now();
      for (const auto& c : connections) {
        if (c.deadline <= later) {
          if (c.awaiting_reply) {
            gm_log::warn(kTarget, "Activation request not taken by the main loop in time",
                         {{"operation", "single_instance"}, {"reason", "main_loop_busy"}});
          }
          done.push_back(c.id);
        }
      }
      std::erase_if(connections, [&](const Connection& c) {
        return std::find(done.begin(), done.end(), c.id) != done.end();
      });
      if (fds[0].revents & POLLIN) accept_one();
    }
  }

  void release() {
    if (released) return;
    released = true;
    if (listener) {
      accepting = false;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof(one));
      if (thread.joinable()) thread.join();
      connections.clear();
      listener.reset();
      if (::unlink(socket_file.c_str()) != 0 && errno != ENOENT) {
        gm_log::error(kTarget, "Activation socket destruction failed",
                      {{"operation", "single_instance_close"}, {"error", errno_text(errno)}});
      }
    }
    if (lock && ::flock(lock.get(), LOCK_UN) != 0) {
      gm_log::error(kTarget, "Instance ownership release failed",
                    {{"operation", "single_instance_close"}, {"error", errno_text(errno)}});
    }
  }
};

InstanceOwnership::InstanceOwnership(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceOwnership::InstanceOwnership(InstanceOwnership&&) noexcept = default;
InstanceOwnership& InstanceOwnership::operator=(InstanceOwnership&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}
InstanceOwnership::~InstanceOwnership() {
  if (!state_) return;
  state_->release();
  state_->lock.reset();
  state_->sender = nullptr;
}

void InstanceOwnership::release() {
  if (state_) state_->release();
}

std::expected<std::string, std::string> instance_identity(const std::filesystem::path& data_dir) {
  Fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!dir || ::fstat(dir.get(), &info) != 0) {
    return std::unexpected(
        fmt::format("Cannot identify application data directory: {}", errno_text(errno)));
  }
  std::vector<std::uint8_t> bytes;
  append_le(bytes, static_cast<std::uint32_t>(::geteuid()));
  append_le(bytes, static_cast<std::uint64_t>(info.st_dev));
  append_le(bytes, static_cast<std::uint64_t>(info.st_ino));
  return util::checksum::sha256_hex(bytes);
}

std::filesystem::path ownership_dir(const process::launch_options::Environment& env,
                                    const std::filesystem::path& data_dir) {
  auto it = env.find("XDG_RUNTIME_DIR");
  if (it != env.end() && !it->second.empty() && it->second.front() == '/') return it->second;
  return data_dir;
}

std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view identity) {
  return dir / fmt::format("Glimmary.Instance.{}.lock", identity);
}

std::filesystem::path socket_path(const std::filesystem::path& dir, std::string_view identity) {
  return dir / fmt::format("Glimmary.Instance.{}.sock", identity);
}

bool peer_allowed(const ucred& peer, uid_t owner_uid) {
  return peer.uid == owner_uid;
}

namespace {

std::expected<InstanceAcquisition, std::string> become_owner(Fd lock,
                                                             const std::filesystem::path& socket,
                                                             const SocketAddress& address,
                                                             ActivationSender sender) {
  auto state = std::make_unique<InstanceOwnership::State>();
  state->socket_file = socket;
  state->lock = std::move(lock);
  state->sender = std::move(sender);
  auto fail = [&](int error) -> std::expected<InstanceAcquisition, std::string> {
    std::string text =
        fmt::format("Cannot create Glimmary activation socket: {}", errno_text(error));
    state->listener.reset();
    ::unlink(socket.c_str());
    InstanceOwnership partial(std::move(state));
    return std::unexpected(std::move(text));
  };
  // A socket left by an owner that died; this process holds the lock now.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return fail(errno);
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return fail(errno);
  if (::bind(state->listener.get(), address.get(), address.len) != 0) return fail(errno);
  if (::chmod(socket.c_str(), 0600) != 0) return fail(errno);
  if (::listen(state->listener.get(), 16) != 0) return fail(errno);
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return fail(errno);
  auto* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  gm_log::info(kTarget, "Single-instance ownership acquired",
               {{"operation", "single_instance"}, {"outcome", "primary"}});
  return Owned{InstanceOwnership(std::move(state))};
}

// Sends the request once over a connected socket; its outcome is the result.
std::expected<InstanceAcquisition, std::string> activate(const Fd& connection) {
  auto owner = peer_credentials(connection.get());
  if (!owner || owner->pid == 0) return std::unexpected(std::string(kOwnerDisappeared));
  if (!peer_allowed(*owner, ::geteuid())) {
    return std::unexpected(std::string(kActivationNotAccepted));
  }
  if (!send_all(connection.get(), kActivationRequest)) {
    return std::unexpected(std::string(kOwnerDisappeared));
  }
  ::shutdown(connection.get(), SHUT_WR);
  auto reply = read_to_end(connection.get(), 1, kActivationTimeout);
  if (reply && *reply == std::string_view(&kAccepted, 1)) return ActivatedExisting{};
  return std::unexpected(std::string(kActivationNotAccepted));
}

}  // namespace

std::expected<InstanceAcquisition, std::string> acquire(const std::filesystem::path& dir,
                                                        std::string_view identity,
                                                        ActivationSender sender) {
  auto lock_file = lock_path(dir, identity);
  auto socket = socket_path(dir, identity);
  Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return std::unexpected(
        fmt::format("Cannot open Glimmary instance ownership: {}", errno_text(errno)));
  }
  auto address = SocketAddress::make(socket);
  if (!address) {
    return std::unexpected(
        fmt::format("Cannot open Glimmary instance ownership: {}", address.error()));
  }
  auto deadline = std::chrono::steady_clock::now() + kOwnerSearchLimit;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      return become_owner(std::move(lock), socket, *address, std::move(sender));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(
          fmt::format("Cannot acquire Glimmary instance ownership: {}", errno_text(errno)));
    }
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection && ::connect(connection.get(), address->get(), address->len) == 0) {
      return activate(connection);
    }
    // The owner is still starting (no socket yet) or cannot be reached from here.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string(kActivationUnavailable));
    }
    std::this_thread::sleep_for(kOwnerSearchInterval);
  }
}

}  // namespace glimmary::platform::single_instance
