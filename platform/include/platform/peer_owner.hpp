// Which account owns the other end of a local TCP connection, so a server on 127.0.0.1 can turn
// away programs of other users of the same computer.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace tarvellon::platform {

// The user id that owns the peer's socket of `fd`, a connected loopback TCP socket (IPv4 or
// IPv6) of this process. Error: why the owner cannot be known (not a connected TCP socket, the
// system cannot tell, or the peer's socket is gone or already closed by its owner).
Result<std::uint32_t> peer_owner(int fd);

}  // namespace tarvellon::platform
