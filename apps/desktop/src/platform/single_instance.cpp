#include "platform/single_instance.hpp"

#include "checksum.hpp"

#include <gm-log/log.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

struct InstanceOwnership::State {
  std::filesystem::path socket_file;
  Fd lock;
  Fd listener;
  Fd wake;
  std::thread thread;
  std::atomic<bool> accepting{true};
  bool released = false;
  ActivationSender sender;

  void serve(int connection) {
    auto cred = peer_credentials(connection);
    if (!cred || !peer_allowed(*cred, ::geteuid())) {
      gm_log::warn(kTarget, "Refused activation request from another user",
                   {{"operation", "single_instance"},
                    {"reason", "foreign_peer"},
                    {"peer_uid", cred ? static_cast<std::int64_t>(cred->uid) : -1}});
      return;
    }
    auto request = read_to_end(connection, kActivationRequest.size(), kRequestTimeout);
    if (!request || *request != kActivationRequest) {
      gm_log::debug(kTarget, "Ignored malformed activation request",
                    {{"operation", "single_instance"}, {"reason", "malformed_request"}});
      return;
    }
    bool pushed = accepting.load() && sender && sender();
    send_all(connection, std::string_view(pushed ? &kAccepted : &kNotAccepted, 1));
  }

  void run() {
    for (;;) {
      std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
      int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) serve(connection.get());
      }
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
  return checksum::sha256_hex(bytes);
}

std::filesystem::path ownership_dir(const Environment& env, const std::filesystem::path& data_dir) {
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
