#include "host/own_connections.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/descriptors.hpp"

namespace tarvellon {

using asio::ip::tcp;

asio::awaitable<std::pair<std::error_code, std::vector<tcp::socket>>> accept_own(
    tcp::acceptor& listener, AlsoAccepted also, RefusalLog& log, std::size_t most) {
  auto [ec, first] =
      co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::pair{ec, std::vector<tcp::socket>{}};
  std::vector<tcp::socket> taken;
  taken.push_back(std::move(first));
  // The rest of the queue without waiting: a failure here (descriptors run out, a connection
  // reset while queued) only ends this round; the next accept meets it again if it lasts.
  std::error_code mode_ec;
  listener.non_blocking(true, mode_ec);
  while (!mode_ec && taken.size() < most) {
    std::error_code more_ec;
    tcp::socket next = listener.accept(more_ec);
    if (more_ec) break;
    taken.push_back(std::move(next));
  }
  std::vector<int> fds;
  fds.reserve(taken.size());
  for (tcp::socket& s : taken) {
    platform::set_close_on_exec(s.native_handle());
    fds.push_back(s.native_handle());
  }
  const std::vector<bool> own = peers_are_own(fds, also, log);
  std::vector<tcp::socket> kept;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (own[i]) kept.push_back(std::move(taken[i]));
  }
  // The others close here, unread.
  co_return std::pair{std::error_code(), std::move(kept)};
}

}  // namespace tarvellon
