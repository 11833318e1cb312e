// Which account owns a TCP socket on this computer's loopback: the other end of a local
// connection, so a server on 127.0.0.1 can turn away programs of other users, and the socket
// that holds a local port, so a start that finds its port taken can say whose it is.
//
// Two sources tell: the kernel's socket diagnostics (netlink; exact and cheap, asked first) and
// the tables in /proc/net/tcp and /proc/net/tcp6, read where the kernel offers no diagnostics
// (built without them, their TCP module not loadable, some sandboxes). Only the kernel's own
// answer to a request of its diagnostics says that they are missing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::platform {

// Where an owner is read. `automatic`: the socket diagnostics, and /proc where they are missing
// (from then on, for the whole process) or cannot tell.
enum class OwnerSource { automatic, sock_diag, proc_net };

// The user id that owns the peer's socket of `fd`, a connected loopback TCP socket (IPv4 or
// IPv6) of this process. Error: why the owner cannot be known (not a connected TCP socket, the
// system cannot tell, or the peer's socket is gone or already closed by its owner).
// A peer bound to the loopback device (SO_BINDTODEVICE "lo", which any account may do) is found
// too.
Result<std::uint32_t> peer_owner(int fd, OwnerSource from = OwnerSource::automatic);

// peer_owner of each of `fds`, in their order, reading each /proc table at most once for all of
// them: a server that takes many connections at once pays one read of the tables, not one each.
std::vector<Result<std::uint32_t>> peer_owners(std::span<const int> fds,
                                               OwnerSource from = OwnerSource::automatic);

enum class Loopback { v4, v6 };  // 127.0.0.1, ::1
struct PortHolder {
  std::uint32_t uid = 0;
  bool listening = false;  // false: bound only
  friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// Whose socket holds `port` at `at`: the listener that takes connections to that address (the
// most specific, as the kernel picks), else a socket bound there without listening, where the
// kernel's diagnostics list such sockets (TCP_BOUND_INACTIVE, state 13, Linux 6.9+; request it
// with that bit in idiag_states). Nothing when no socket there has an owner that can be told
// (a TIME_WAIT socket has none). Error: the system cannot tell. For 127.0.0.1 a socket bound to
// it, to 0.0.0.0, to ::ffff:127.0.0.1 or to a dual-stack :: counts; for ::1 one bound to ::1 or
// to ::. /proc does not list bound-only sockets: from it, only listeners are told.
Result<std::optional<PortHolder>> port_holder(Loopback at, std::uint16_t port,
                                              OwnerSource from = OwnerSource::automatic);

// The user id that owns the listening socket a connection to 127.0.0.1:`port` reaches (bound to
// 127.0.0.1 or to a wildcard address, IPv4 or dual-stack IPv6; the most specific one, as the
// kernel picks it): port_holder's listener at 127.0.0.1. Nothing when none listens there.
// Error: the system cannot tell.
Result<std::optional<std::uint32_t>> listener_owner(std::uint16_t port,
                                                    OwnerSource from = OwnerSource::automatic);

// Why the socket diagnostics are missing in this process, once an automatic lookup found that
// out (the same text from then on); nothing while they work. While they work, one atomic read;
// once they are missing, a lock and a copy of the text.
std::optional<std::string> sock_diag_missing();

}  // namespace tarvellon::platform
