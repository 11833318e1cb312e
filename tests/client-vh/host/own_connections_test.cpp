// The accept of the local servers: every connection waiting in the queue is taken in one round,
// and only this user's are kept; another account's are closed unread and logged.
#include "host/own_connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/async_run.hpp"
#include "support/other_account.hpp"

namespace tarvellon {
namespace {

using asio::ip::tcp;
using platform::UniqueFd;

// A connection of this process to 127.0.0.1:`port`, bound to the loopback device first when
// asked; its local port in `local_port`. Invalid when it could not be made.
UniqueFd connect_own(std::uint16_t port, std::uint16_t& local_port, bool loopback_device = false) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (loopback_device && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", sizeof "lo"))
    return UniqueFd();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof to;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&to), &len) != 0)
    return UniqueFd();
  local_port = ntohs(to.sin_port);
  return fd;
}

std::set<std::uint16_t> peer_ports(const std::vector<tcp::socket>& sockets) {
  std::set<std::uint16_t> ports;
  for (const tcp::socket& s : sockets) {
    std::error_code ec;
    ports.insert(s.remote_endpoint(ec).port());
  }
  return ports;
}

// A server's refusal lines, and its listener on 127.0.0.1.
class AcceptOwn : public ::testing::Test {
 protected:
  static tcp::acceptor loopback_listener(const asio::any_io_executor& ex) {
    return tcp::acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  std::vector<std::string> lines;
  RefusalLog log{"prueba", [this](std::string line) { lines.push_back(std::move(line)); }};
};

TEST_F(AcceptOwn, TakesTheWholeQueueInOneRoundAndKeepsThisUsersConnections) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    tcp::acceptor listener = loopback_listener(co_await asio::this_coro::executor);
    const std::uint16_t port = listener.local_endpoint().port();
    // All queued before the accept: ours around the other account's.
    std::set<std::uint16_t> ours;
    std::vector<UniqueFd> clients;
    std::uint16_t local = 0;
    clients.push_back(connect_own(port, local));
    ours.insert(local);
    test::OtherAccountClients other(test::OtherAccountClients::Plan::idle(port, 3));
    EXPECT_TRUE(other.outcome().has_value());
    clients.push_back(connect_own(port, local, true));
    ours.insert(local);
    clients.push_back(connect_own(port, local));
    ours.insert(local);
    for (const UniqueFd& c : clients) EXPECT_TRUE(c.valid());

    auto [ec, taken] = co_await accept_own(listener, AlsoAccepted::nobody, log, 16);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(peer_ports(taken), ours);
    // Nothing was left in the queue for a later round.
    listener.non_blocking(true);
    std::error_code left_ec;
    tcp::socket left = listener.accept(left_ec);
    EXPECT_EQ(left_ec, asio::error::would_block) << "a connection was left in the queue";
  }));
  EXPECT_EQ(lines,
            std::vector<std::string>{"prueba: conexión de otra cuenta rechazada (uid 65534)"});
}

TEST_F(AcceptOwn, TakesAtMostTheRoundsShare) {
  ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    tcp::acceptor listener = loopback_listener(co_await asio::this_coro::executor);
    const std::uint16_t port = listener.local_endpoint().port();
    std::vector<UniqueFd> clients;
    std::set<std::uint16_t> ours;
    for (int i = 0; i < 5; ++i) {
      std::uint16_t local = 0;
      clients.push_back(connect_own(port, local));
      EXPECT_TRUE(clients.back().valid());
      ours.insert(local);
    }
    std::set<std::uint16_t> seen;
    std::vector<std::size_t> rounds;
    while (seen.size() < ours.size() && rounds.size() < 5) {
      auto [ec, taken] = co_await accept_own(listener, AlsoAccepted::nobody, log, 2);
      EXPECT_FALSE(ec) << ec.message();
      rounds.push_back(taken.size());
      for (std::uint16_t p : peer_ports(taken)) seen.insert(p);
    }
    EXPECT_EQ(rounds, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(seen, ours);
  }));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tarvellon
