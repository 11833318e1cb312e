#include "phone_link/tcp_connect.hpp"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "host/runtime.hpp"
#include "platform/descriptors.hpp"

namespace tarvellon {

namespace {

using asio::ip::tcp;

// The address form writes an IPv6 literal in brackets; the resolver wants it without.
std::string bare_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// The connect's wait leaves the socket registered with the reactor for writability for good:
// every acknowledgement of what the link sends would then wake the reactor for nothing, once or
// twice per relayed report. A fresh registration of the same descriptor watches reads only (a
// write that finds no room registers for it then). Errors: the system's, the descriptor closed.
Expected<tcp::socket, std::error_code> watch_reads_only(tcp::socket socket, tcp protocol) {
  std::error_code ec;
  const auto ex = socket.get_executor();
  const int fd = socket.release(ec);
  if (ec) return ec;
  tcp::socket fresh(ex);
  fresh.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  return fresh;
}

}  // namespace

asio::awaitable<Expected<tcp::socket, std::error_code>> connect_tcp(std::string host,
                                                                    std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  host = bare_host(std::move(host));

  std::vector<tcp::endpoint> endpoints;
  std::error_code parse_ec;
  const asio::ip::address literal = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    auto resolve = [&host, port]() -> Expected<std::vector<tcp::endpoint>, std::error_code> {
      asio::io_context local;
      tcp::resolver resolver(local);
      std::error_code ec;
      auto results =
          resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
      if (ec) return ec;
      std::vector<tcp::endpoint> out;
      for (const auto& entry : results) out.push_back(entry.endpoint());
      return out;
    };
    auto resolved = co_await run_blocking(std::move(resolve));
    if (!resolved) co_return resolved.error();
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return std::make_error_code(std::errc::address_not_available);

  tcp::socket socket(ex);
  std::error_code last_error;
  for (const auto& endpoint : endpoints) {
    std::error_code ignored;
    socket.close(ignored);
    auto [ec] =
        co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Asio leaves sockets inheritable; a child of the web engine must not keep the link open.
      platform::set_close_on_exec(socket.native_handle());
      co_return watch_reads_only(std::move(socket), endpoint.protocol());
    }
    last_error = ec;
  }
  co_return last_error;
}

}  // namespace tarvellon
