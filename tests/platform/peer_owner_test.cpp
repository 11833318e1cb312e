// The owner of a loopback connection's other end, as the servers on 127.0.0.1 ask for it.
#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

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

// Each source on its own, and the two together as the servers ask: every one must tell the same.
struct Source {
  const char* name;
  platform::OwnerSource source;
};
constexpr Source SOURCES[] = {{"automatic", platform::OwnerSource::automatic},
                              {"socket diagnostics", platform::OwnerSource::sock_diag},
                              {"/proc/net", platform::OwnerSource::proc_net}};

// Every source names `uid` as the owner of the peer of each of `fds`.
void expect_peers_of(std::initializer_list<int> fds, std::uint32_t uid) {
  for (const Source& from : SOURCES) {
    for (int fd : fds) {
      const Result<std::uint32_t> owner = platform::peer_owner(fd, from.source);
      EXPECT_TRUE(owner.ok()) << from.name << ": " << owner.error().text();
      if (owner.ok()) {
        EXPECT_EQ(*owner, uid) << from.name;
      }
    }
  }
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
    expect_peers_of({accepted.get(), client.get()}, ::geteuid());
  }
}

// A dual-stack IPv6 socket connected to 127.0.0.1: the kernel lists it as IPv6 (tcp6, addresses
// ::ffff:127.0.0.1), its accepted peer as IPv4.
TEST(PeerOwner, AConnectionFromADualStackSocketIsOurs) {
  LoopbackListener listener(false);
  ASSERT_TRUE(listener.fd.valid());
  UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(listener.port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  UniqueFd accepted = listener.accept_one();
  ASSERT_TRUE(accepted.valid());
  expect_peers_of({accepted.get(), client.get()}, ::geteuid());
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
    expect_peers_of({accepted.get()}, test::OTHER_ACCOUNT);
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
  for (const Source& from : SOURCES) {
    for (const auto& c : cases) {
      const Result<std::uint32_t> owner = platform::peer_owner(c.fd, from.source);
      EXPECT_FALSE(owner.ok()) << from.name << ", " << c.what << ": uid "
                               << (owner.ok() ? *owner : 0);
      if (!owner.ok()) {
        EXPECT_FALSE(owner.error().text().empty()) << from.name << ", " << c.what;
      }
    }
  }
}

// A TCP socket bound to `address` (IPv4 or IPv6 text) and `port` (0: one the kernel picks),
// listening unless told not to; invalid when it cannot be bound.
struct Bound {
  const char* address;
  bool listening = true;
  bool v6_only = false;
};

UniqueFd bind_socket(const Bound& how, std::uint16_t& port) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  const bool ipv6 = std::string(how.address).find(':') != std::string::npos;
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int v6_only = how.v6_only ? 1 : 0;
  if (ipv6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  auto* where = ipv6 ? reinterpret_cast<sockaddr*>(&v6) : reinterpret_cast<sockaddr*>(&v4);
  socklen_t len = ipv6 ? sizeof v6 : sizeof v4;
  if (::inet_pton(ipv6 ? AF_INET6 : AF_INET, how.address,
                  ipv6 ? static_cast<void*>(&v6.sin6_addr) : static_cast<void*>(&v4.sin_addr)) !=
          1 ||
      ::bind(fd.get(), where, len) != 0 || (how.listening && ::listen(fd.get(), 4) != 0) ||
      ::getsockname(fd.get(), where, &len) != 0)
    return UniqueFd();
  port = ntohs(ipv6 ? v6.sin6_port : v4.sin_port);
  return fd;
}

// The listener a connection to 127.0.0.1 reaches, among this process's sockets on one port.
TEST(ListenerOwner, TheListenerThatTakesConnectionsTo127001) {
  struct Case {
    const char* what;
    std::vector<Bound> sockets;
    bool ours;               // else none
    bool proc_tells = true;  // /proc does not say whether an IPv6 listener takes IPv4
  } cases[] = {
      {"127.0.0.1", {{"127.0.0.1"}}, true},
      {"the IPv4 wildcard", {{"0.0.0.0"}}, true},
      {"the dual-stack IPv6 wildcard", {{"::"}}, true},
      {"127.0.0.1 through IPv6", {{"::ffff:127.0.0.1"}}, true},
      {"::1 and 127.0.0.2", {{"::1"}, {"127.0.0.2"}}, false},
      {"an IPv6-only wildcard", {{"::", true, true}}, false, false},
      {"127.0.0.1 bound, not listening", {{"127.0.0.1", false}}, false},
      {"nothing (a port just freed)", {}, false},
  };
  for (const auto& c : cases) {
    std::uint16_t port = 0;
    std::vector<UniqueFd> held;
    for (const Bound& how : c.sockets) {
      held.push_back(bind_socket(how, port));
      ASSERT_TRUE(held.back().valid()) << c.what << ": " << how.address;
    }
    if (c.sockets.empty()) bind_socket({"127.0.0.1", false}, port);  // closed again at once
    for (const Source& from : SOURCES) {
      if (!c.proc_tells && from.source == platform::OwnerSource::proc_net) continue;
      const auto owner = platform::listener_owner(port, from.source);
      ASSERT_TRUE(owner.ok()) << from.name << ", " << c.what << ": " << owner.error().text();
      EXPECT_EQ(*owner, c.ours ? std::optional<std::uint32_t>(::geteuid()) : std::nullopt)
          << from.name << ", " << c.what;
    }
  }
}

TEST(ListenerOwner, AnotherAccountsListenerIsThatAccounts) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  struct Case {
    const char* what;
    bool other_on_ipv6;         // the other account listens on ::1, else on 127.0.0.1
    std::optional<Bound> ours;  // this process's listener on the same port
    std::uint32_t want;
  } cases[] = {
      {"alone on 127.0.0.1", false, std::nullopt, test::OTHER_ACCOUNT},
      {"on 127.0.0.1, ours on ::1", false, Bound{"::1"}, test::OTHER_ACCOUNT},
      {"on ::1, ours on 127.0.0.1", true, Bound{"127.0.0.1"}, ::geteuid()},
  };
  for (const auto& c : cases) {
    test::OtherAccountClients other(test::OtherAccountClients::Plan::listening(0, c.other_on_ipv6));
    const auto listening = other.outcome();
    ASSERT_TRUE(listening.has_value()) << c.what;
    std::uint16_t port = listening->port;
    UniqueFd ours;
    if (c.ours) {
      ours = bind_socket(*c.ours, port);
      ASSERT_TRUE(ours.valid()) << c.what;
    }
    for (const Source& from : SOURCES) {
      const auto owner = platform::listener_owner(port, from.source);
      ASSERT_TRUE(owner.ok()) << from.name << ", " << c.what << ": " << owner.error().text();
      EXPECT_EQ(*owner, std::optional<std::uint32_t>(c.want)) << from.name << ", " << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvellon
