#pragma once

// Who is at the other end of an accepted IPv4 loopback connection: the user that owns the peer's
// socket, asked of the kernel before a byte of the connection is read. Every local user can reach
// a loopback port, so a listener meant for this user's own browser refuses the others by this.
//
//   auto owner = loopback_peer::owner_of(connection);
//   if (!owner || *owner != ::geteuid()) close(connection);  // unread

#include <sys/types.h>

#include <expected>
#include <string>

namespace glimmary::account::loopback_peer {

// The uid of the process that holds the peer's socket. Asked through the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, the exact four-tuple), else read from /proc/net/tcp. A peer
// whose socket no process holds any more (closed, orphaned, in TIME_WAIT: the kernel reports no
// owner for those) has no owner and is an error, as is a connection that is not IPv4.
std::expected<uid_t, std::string> owner_of(int connection);
// The same read from /proc/net/tcp alone.
std::expected<uid_t, std::string> owner_from_proc_net_tcp(int connection);

}  // namespace glimmary::account::loopback_peer
