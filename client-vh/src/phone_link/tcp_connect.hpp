// Opening the TCP connection to the server, shared by the plain and the encrypted link.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace tarvellon {

// Connects to `host` (an IP address, an IPv6 literal in brackets, or a name) at `port`, trying
// every resolved address in order; the first that answers wins. An IP address is used as it is;
// a name is resolved on the blocking pool, so no resolver thread outlives the call. Error: the
// resolution's or the last connection attempt's error code.
asio::awaitable<Expected<asio::ip::tcp::socket, std::error_code>> connect_tcp(std::string host,
                                                                              std::uint16_t port);

}  // namespace tarvellon
