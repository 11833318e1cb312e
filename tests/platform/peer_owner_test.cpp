// The owner of a loopback connection's other end, as the servers on 127.0.0.1 ask for it.
#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/process.hpp"
#include "support/other_account.hpp"

namespace tarvellon {
namespace {

using platform::UniqueFd;

// A listening socket on 127.0.0.1 or ::1 at a port the kernel chose; invalid when the address
// cannot be bound (no IPv6 here).
struct LoopbackListener {
  explicit LoopbackListener(bool ipv6) {
    fd = UniqueFd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage where{};
    socklen_t len = 0;
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(where);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      len = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(where);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof v4;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), len) != 0 ||
        ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &len) != 0) {
      fd.reset();
      return;
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(where).sin6_port
                      : reinterpret_cast<sockaddr_in&>(where).sin_port);
    address = where;
    address_len = len;
  }
  // A connection from this process: {our end, the accepted end}.
  std::pair<UniqueFd, UniqueFd> connect_own() const {
    UniqueFd client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), address_len) != 0)
      return {};
    return {std::move(client), accept_one()};
  }
  // The next connection, waiting at most 10 s.
  UniqueFd accept_one() const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return UniqueFd();
    return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  UniqueFd fd;
  std::uint16_t port = 0;
  sockaddr_storage address{};
  socklen_t address_len = 0;
};

const char* family_name(bool ipv6) {
  return ipv6 ? "IPv6" : "IPv4";
}

TEST(PeerOwner, AConnectionFromThisProcessIsOurs) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(family_name(ipv6));
    LoopbackListener listener(ipv6);
    if (!listener.fd.valid()) {
      ASSERT_TRUE(ipv6) << "127.0.0.1 cannot be bound";
      continue;  // no ::1 on this machine
    }
    auto [client, accepted] = listener.connect_own();
    ASSERT_TRUE(accepted.valid());
    // Both ends: each one's peer is this process's socket.
    for (int fd : {accepted.get(), client.get()}) {
      const Result<std::uint32_t> owner = platform::peer_owner(fd);
      ASSERT_TRUE(owner.ok()) << owner.error().text();
      EXPECT_EQ(*owner, ::geteuid());
    }
  }
}

TEST(PeerOwner, AConnectionFromAnotherAccountIsThatAccounts) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(family_name(ipv6));
    LoopbackListener listener(ipv6);
    if (!listener.fd.valid()) {
      ASSERT_TRUE(ipv6) << "127.0.0.1 cannot be bound";
      continue;
    }
    test::OtherAccountClients other(test::OtherAccountClients::Plan::idle(listener.port, 1, ipv6));
    ASSERT_TRUE(other.outcome().has_value());
    UniqueFd accepted = listener.accept_one();
    ASSERT_TRUE(accepted.valid());
    const Result<std::uint32_t> owner = platform::peer_owner(accepted.get());
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(*owner, test::OTHER_ACCOUNT);
  }
}

TEST(PeerOwner, NoOwnerWithoutALiveTcpPeer) {
  LoopbackListener listener(false);
  ASSERT_TRUE(listener.fd.valid());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd unix_a(pair[0]);
  UniqueFd unix_b(pair[1]);
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM, 0));
  // The peer closed its end: the kernel still keeps its socket for a while, with no owner left
  // (and in its last states reports it as root's), so it must not count as anyone's.
  auto [client, accepted] = listener.connect_own();
  ASSERT_TRUE(accepted.valid());
  client.reset();
  char byte;
  ASSERT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);  // the close has arrived
  struct Case {
    const char* what;
    int fd;
  } cases[] = {
      {"not a descriptor", -1},
      {"a pipe", pipe_read.get()},
      {"a local (Unix) socket", unix_a.get()},
      {"a UDP socket", udp.get()},
      {"a TCP socket never connected", unconnected.get()},
      {"a listening socket", listener.fd.get()},
      {"a connection whose peer has closed", accepted.get()},
  };
  for (const auto& c : cases) {
    const Result<std::uint32_t> owner = platform::peer_owner(c.fd);
    EXPECT_FALSE(owner.ok()) << c.what << ": uid " << (owner.ok() ? *owner : 0);
    if (!owner.ok()) {
      EXPECT_FALSE(owner.error().text().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvellon
