// Which account owns a TCP socket on this computer's loopback: the other end of a local
// connection, so a server on 127.0.0.1 can turn away programs of other users, and the listener
// that holds a local port, so a start that finds its port taken can say whose it is.
//
// Two sources tell: the kernel's socket diagnostics (netlink; exact and cheap, asked first) and
// the tables in /proc/net/tcp and /proc/net/tcp6, read where the kernel offers no diagnostics
// (built without them, their TCP module not loadable, some sandboxes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarvellon::platform {

// Where an owner is read. `automatic`: the socket diagnostics, and /proc where they are missing
// (from then on, for the whole process) or cannot tell.
enum class OwnerSource { automatic, sock_diag, proc_net };

// The user id that owns the peer's socket of `fd`, a connected loopback TCP socket (IPv4 or
// IPv6) of this process. Error: why the owner cannot be known (not a connected TCP socket, the
// system cannot tell, or the peer's socket is gone or already closed by its owner).
Result<std::uint32_t> peer_owner(int fd, OwnerSource from = OwnerSource::automatic);

// The user id that owns the listening socket a connection to 127.0.0.1:`port` reaches (bound to
// 127.0.0.1 or to a wildcard address, IPv4 or dual-stack IPv6; the most specific one, as the
// kernel picks it); nothing when none listens there. Error: the system cannot tell.
Result<std::optional<std::uint32_t>> listener_owner(std::uint16_t port,
                                                    OwnerSource from = OwnerSource::automatic);

// Why the socket diagnostics are missing in this process, once an automatic lookup found that
// out (the same text from then on); nothing while they work. Cheap: one atomic read.
std::optional<std::string> sock_diag_missing();

}  // namespace tarvellon::platform
