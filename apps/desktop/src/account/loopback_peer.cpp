/*
 * Finds the user that owns the other end of a TCP connection by asking the kernel about the peer's
 * own socket. four_tuple reads both addresses of our descriptor, and the lookups then use them
 * from the peer's side, where its address is the local one. owner_of tries the socket diagnostics
 * first and turns to /proc/net/tcp only if they gave no usable reply; a definite answer, "not
 * found" included, ends the search. Both ways pass their finding through held, which refuses a
 * socket without an inode.
 */
#include "account/loopback_peer.hpp"

#include "util/unique_fd.hpp"

#include <fmt/format.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

namespace glimmary::account::loopback_peer {

using util::unique_fd::UniqueFd;

namespace {

// For ENOTCONN on Linux this gives "Transport endpoint is not connected (os error 107)".
std::string system_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Both ends of the connection as the peer's socket sees them: its own address is our peer's.
struct FourTuple {
  sockaddr_in peer{};   // the peer socket's local end
  sockaddr_in local{};  // our end, the peer socket's remote one
};

// Fails with the system's text when either address cannot be read, for example because the
// connection has already ended.
std::expected<FourTuple, std::string> four_tuple(int connection) {
  FourTuple tuple;
  socklen_t length = sizeof tuple.peer;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&tuple.peer), &length) != 0) {
    return std::unexpected(system_text(errno));
  }
  // The length is both input and output: getpeername has overwritten it, so it is set again.
  length = sizeof tuple.local;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&tuple.local), &length) != 0) {
    return std::unexpected(system_text(errno));
  }
  // A longer IPv6 address is cut to fit sockaddr_in, but the family stands at the front and
  // survives, so it can be tested here before the other fields are used.
  if (tuple.peer.sin_family != AF_INET || tuple.local.sin_family != AF_INET) {
    return std::unexpected(std::string("not an IPv4 connection"));
  }
  return tuple;
}

// What the kernel says of one socket; inode 0 means no process holds it.
struct Owner {
  uid_t uid = 0;
  unsigned long inode = 0;
};

// Without this test, a uid of 0 reported beside an empty inode would pass for root.
std::expected<uid_t, std::string> held(const Owner& owner) {
  if (owner.inode == 0) return std::unexpected(std::string("the peer's socket has no owner"));
  return owner.uid;
}

// The exact socket through the socket diagnostics. nullopt when the interface itself cannot be
// used here (no netlink, no inet_diag), so the caller may try /proc; an error when it answered.
std::optional<std::expected<Owner, std::string>> ask_sock_diag(const FourTuple& tuple) {
  const UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  // Bounds the wait for the reply to one second; a timeout makes recv fail, which sends the caller
  // to /proc.
  const timeval limit{1, 0};
  ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The length covers the header and the request behind it, 16 + 56 = 72 bytes.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for one exact socket and not for a listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The source is the peer's end. With our listener on 8080 and a browser on 50000, sport is 50000
  // and dport 8080. All four values are already in network order and are copied unconverted.
  message.request.id.idiag_sport = tuple.peer.sin_port;
  message.request.id.idiag_dport = tuple.local.sin_port;
  message.request.id.idiag_src[0] = tuple.peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = tuple.local.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so the kernel is told not to compare one.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The zeroed nl_pid addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  // Aligned for nlmsghdr because the bytes are read through pointers to that type.
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  const ssize_t size = ::recv(netlink.get(), reply.data(), reply.size(), 0);
  if (size < 0) return std::nullopt;
  auto length = static_cast<unsigned int>(size);
  // NLMSG_NEXT also takes the bytes it passes off `length`, which NLMSG_OK then tests against the
  // next header.
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      // The kernel sends the error negated: -2 becomes 2, ENOENT.
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      // No such socket is an answer; anything else says the interface is unusable here.
      if (error == ENOENT) return std::unexpected(std::string("the peer's socket was not found"));
      return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The uid counts only if the reply names the very four-tuple asked for; that of another
    // socket, such as a listener on the same port, would be taken for the peer's.
    if (found->id.idiag_sport != tuple.peer.sin_port ||
        found->id.idiag_dport != tuple.local.sin_port ||
        found->id.idiag_src[0] != tuple.peer.sin_addr.s_addr ||
        found->id.idiag_dst[0] != tuple.local.sin_addr.s_addr) {
      return std::unexpected(std::string("the kernel answered for another socket"));
    }
    return Owner{static_cast<uid_t>(found->idiag_uid), found->idiag_inode};
  }
  return std::nullopt;
}

// "0100007F:1F90" as /proc/net/tcp prints an IPv4 address (its four bytes as one host-order
// word) and a port.
std::string proc_address(const sockaddr_in& address) {
  std::uint32_t word = 0;
  std::memcpy(&word, &address.sin_addr.s_addr, sizeof word);
  return fmt::format("{:08X}:{:04X}", word, ntohs(address.sin_port));
}

std::expected<Owner, std::string> read_proc_net_tcp(const FourTuple& tuple) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::unexpected(std::string("cannot read /proc/net/tcp"));
  // Over loopback the table can list both ends of the connection with the columns swapped; the
  // wanted row has the peer's address in the local column.
  const std::string local = proc_address(tuple.peer);
  const std::string remote = proc_address(tuple.local);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, other, state, queues, timer, retransmits;
    Owner owner;
    long timeout = 0;
    // The queue sizes and the timer pair are each joined by a colon and read as one string, which
    // makes the uid the eighth field and the inode the tenth. A row that does not parse is passed
    // over.
    if (!(fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> owner.uid >>
          timeout >> owner.inode)) {
      continue;
    }
    if (own == local && other == remote) return owner;
  }
  return std::unexpected(std::string("the peer's socket was not found"));
}

}  // namespace

std::expected<uid_t, std::string> owner_of(int connection) {
  auto tuple = four_tuple(connection);
  if (!tuple) return std::unexpected(std::move(tuple.error()));
  // The outer optional says whether the diagnostics could be used, the inner result what they
  // said. An inner error is final and does not lead to the /proc table.
  if (auto answered = ask_sock_diag(*tuple)) {
    if (!*answered) return std::unexpected(std::move(answered->error()));
    return held(**answered);
  }
  return owner_from_proc_net_tcp(connection);
}

std::expected<uid_t, std::string> owner_from_proc_net_tcp(int connection) {
  auto tuple = four_tuple(connection);
  if (!tuple) return std::unexpected(std::move(tuple.error()));
  auto read = read_proc_net_tcp(*tuple);
  if (!read) return std::unexpected(std::move(read.error()));
  return held(*read);
}

}  // namespace glimmary::account::loopback_peer
