// Accepting only the connections of the user's own programs on a local port. Every connection
// waiting in the listener's queue is taken at once and their owners are asked together, so a
// flood of another account's connections costs one lookup of the owners per round, not one each:
// the user's own connection, queued behind them, is answered within that round.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

#include "host/peer_account.hpp"

namespace tarvellon {

// Waits for one connection on `listener`, then takes, without waiting, every other one already
// queued, `most` in all; marks each close-on-exec, closes those of other accounts (and those
// whose account cannot be told) unread, logging them to `log`, and returns this user's (and
// root's, with AlsoAccepted::root), perhaps none. Error: the first accept's, with nothing taken.
// `most` is at least 1.
asio::awaitable<std::pair<std::error_code, std::vector<asio::ip::tcp::socket>>> accept_own(
    asio::ip::tcp::acceptor& listener, AlsoAccepted also, RefusalLog& log, std::size_t most);

}  // namespace tarvellon
