// The owner of a loopback connection's other end, as the servers on 127.0.0.1 ask for it.
#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/bound_sockets.hpp"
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
  // A connection from this process: {our end, the accepted end}; our end bound to the loopback
  // device first when asked.
  std::pair<UniqueFd, UniqueFd> connect_own(bool loopback_device = false) const {
    UniqueFd client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (loopback_device &&
        ::setsockopt(client.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", sizeof "lo") != 0)
      return {};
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

// Runs `body` with a listener on 127.0.0.1, then on ::1 where this computer has it.
template <class Body>
void on_each_loopback(Body body) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(family_name(ipv6));
    LoopbackListener listener(ipv6);
    if (!listener.fd.valid()) {
      ASSERT_TRUE(ipv6) << "127.0.0.1 cannot be bound";
      continue;  // no ::1 on this machine
    }
    body(listener, ipv6);
  }
}

TEST(PeerOwner, AConnectionFromThisProcessIsOurs) {
  on_each_loopback([](const LoopbackListener& listener, bool) {
    auto [client, accepted] = listener.connect_own();
    ASSERT_TRUE(accepted.valid());
    // Both ends: each one's peer is this process's socket.
    expect_peers_of({accepted.get(), client.get()}, ::geteuid());
  });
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
  on_each_loopback([](const LoopbackListener& listener, bool ipv6) {
    test::OtherAccountClients other(test::OtherAccountClients::Plan::idle(listener.port, 1, ipv6));
    ASSERT_TRUE(other.outcome().has_value());
    UniqueFd accepted = listener.accept_one();
    ASSERT_TRUE(accepted.valid());
    expect_peers_of({accepted.get()}, test::OTHER_ACCOUNT);
  });
}

// Any account may bind its socket to the loopback device before it connects; the kernel then
// finds that socket only for a request that names the device.
TEST(PeerOwner, AConnectionBoundToTheLoopbackDeviceIsFound) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  on_each_loopback([](const LoopbackListener& listener, bool ipv6) {
    auto [client, accepted] = listener.connect_own(true);
    ASSERT_TRUE(accepted.valid());
    expect_peers_of({accepted.get()}, ::geteuid());
    auto plan = test::OtherAccountClients::Plan::idle(listener.port, 1, ipv6);
    plan.loopback_device = true;
    test::OtherAccountClients other(plan);
    ASSERT_TRUE(other.outcome().has_value());
    UniqueFd theirs = listener.accept_one();
    ASSERT_TRUE(theirs.valid());
    expect_peers_of({theirs.get()}, test::OTHER_ACCOUNT);
  });
}

// A connected socket of this process whose peer does not exist: made in repair mode (root), so
// the kernel sends nothing and takes it as connected to a port no socket connects from (held
// bound, not listening). The kernel's exact answer for its peer is ENOENT, as for a peer gone.
struct PeerlessConnection {
  PeerlessConnection() {
    std::uint16_t port = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    reserved = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof to;
    if (::bind(reserved.get(), reinterpret_cast<sockaddr*>(&to), len) != 0 ||
        ::getsockname(reserved.get(), reinterpret_cast<sockaddr*>(&to), &len) != 0) {
      why = std::string("bind: ") + std::strerror(errno);
      return;
    }
    port = ntohs(to.sin_port);
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      why = std::string("a connection in repair mode to port ") + std::to_string(port) + ": " +
            std::strerror(errno);
      fd.reset();
    }
  }
  UniqueFd reserved;
  UniqueFd fd;  // stays in repair mode: leaving it would send a probe, and the reset closes it
  std::string why;
};

// Whether the diagnostics are in use is decided once per process, by its first lookups: each of
// these cases runs in a process of its own (the test started anew), whose first lookup is the one
// under test. A case returns what went wrong; nothing when all went well.
void expect_in_fresh_process(std::string (*first_lookups)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = first_lookups();
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// `owner` as a failure's text when it is not `uid`; empty when it is.
std::string unless_owner(const char* what, const Result<std::uint32_t>& owner, std::uint32_t uid) {
  if (!owner.ok()) return std::string(what) + ": " + owner.error().text() + "; ";
  if (*owner != uid) return std::string(what) + ": uid " + std::to_string(*owner) + "; ";
  return {};
}

std::string unless_diagnostics_in_use() {
  if (auto why = platform::sock_diag_missing())
    return "the socket diagnostics count as missing (" + *why + "); ";
  return {};
}

TEST(PeerOwnerFirstLookup, AnotherAccountsDeviceBoundConnectionLeavesTheDiagnosticsInUse) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  expect_in_fresh_process([] {
    LoopbackListener listener(false);
    if (!listener.fd.valid()) return std::string("127.0.0.1 cannot be bound");
    auto plan = test::OtherAccountClients::Plan::idle(listener.port, 1);
    plan.loopback_device = true;
    test::OtherAccountClients other(plan);
    if (!other.outcome()) return std::string("the other account did not connect");
    UniqueFd theirs = listener.accept_one();
    std::string failure =
        unless_owner("their connection", platform::peer_owner(theirs.get()), test::OTHER_ACCOUNT);
    failure += unless_diagnostics_in_use();
    auto [client, ours] = listener.connect_own(true);
    failure += unless_owner("our own device-bound connection", platform::peer_owner(ours.get()),
                            ::geteuid());
    failure += unless_owner("a device-bound connection, from the diagnostics",
                            platform::peer_owner(ours.get(), platform::OwnerSource::sock_diag),
                            ::geteuid());
    return failure;
  });
}

TEST(PeerOwnerFirstLookup, APeerThatIsGoneLeavesTheDiagnosticsInUse) {
  expect_in_fresh_process([] {
    PeerlessConnection peerless;
    if (!peerless.fd.valid()) return peerless.why;
    const Result<std::uint32_t> gone = platform::peer_owner(peerless.fd.get());
    std::string failure;
    if (gone.ok()) failure += "a peer that is gone has uid " + std::to_string(*gone) + "; ";
    failure += unless_diagnostics_in_use();
    LoopbackListener listener(false);
    auto [client, accepted] = listener.connect_own();
    failure += unless_owner("a connection of ours after it", platform::peer_owner(accepted.get()),
                            ::geteuid());
    return failure;
  });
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

// This process's `sockets` into `held`, all on one port (`port`, the kernel's choice for the
// first); with none, a port just freed.
void hold_on_one_port(const char* what, const std::vector<Bound>& sockets,
                      std::vector<UniqueFd>& held, std::uint16_t& port) {
  for (const Bound& how : sockets) {
    held.push_back(bind_socket(how, port));
    ASSERT_TRUE(held.back().valid()) << what << ": " << how.address;
  }
  if (sockets.empty()) bind_socket({"127.0.0.1", false}, port);  // closed again at once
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
    hold_on_one_port(c.what, c.sockets, held, port);
    if (::testing::Test::HasFatalFailure()) return;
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

// Connections asked about together, in any order and mixed with descriptors that have no owner,
// each get what peer_owner tells of it alone.
TEST(PeerOwners, EachAsPeerOwnerTellsIt) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  LoopbackListener listener(false);
  ASSERT_TRUE(listener.fd.valid());
  test::OtherAccountClients other(test::OtherAccountClients::Plan::idle(listener.port, 2));
  ASSERT_TRUE(other.outcome().has_value());
  UniqueFd theirs_a = listener.accept_one();
  UniqueFd theirs_b = listener.accept_one();
  auto [client, ours] = listener.connect_own();
  auto [bound_client, ours_bound] = listener.connect_own(true);
  PeerlessConnection peerless;
  ASSERT_TRUE(peerless.fd.valid()) << peerless.why;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  const std::optional<std::uint32_t> none;
  const std::uint32_t self = ::geteuid();
  struct Asked {
    const char* what;
    int fd;
    std::optional<std::uint32_t> owner;  // none: an error
  } asked[] = {
      {"another account's first", theirs_a.get(), test::OTHER_ACCOUNT},
      {"a pipe", pipe_read.get(), none},
      {"ours", ours.get(), self},
      {"a peer that is gone", peerless.fd.get(), none},
      {"another account's second", theirs_b.get(), test::OTHER_ACCOUNT},
      {"ours, bound to the loopback device", ours_bound.get(), self},
      {"ours again", ours.get(), self},
  };
  std::vector<int> fds;
  for (const auto& a : asked) fds.push_back(a.fd);
  for (const Source& from : SOURCES) {
    const auto owners = platform::peer_owners(fds, from.source);
    ASSERT_EQ(owners.size(), fds.size()) << from.name;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const auto& owner = owners[i];
      if (asked[i].owner) {
        ASSERT_TRUE(owner.ok()) << from.name << ", " << asked[i].what << ": "
                                << owner.error().text();
        EXPECT_EQ(*owner, *asked[i].owner) << from.name << ", " << asked[i].what;
      } else {
        EXPECT_FALSE(owner.ok()) << from.name << ", " << asked[i].what;
      }
    }
  }
}

using platform::Loopback;
using platform::PortHolder;

const char* at_name(Loopback at) {
  return at == Loopback::v4 ? "127.0.0.1" : "::1";
}

// Every source names the holder of `port` at `at`: `want` from the diagnostics (and so
// automatically), `want_proc` from /proc, which lists no bound-only socket.
void expect_holder(const std::string& what, Loopback at, std::uint16_t port,
                   std::optional<PortHolder> want, std::optional<PortHolder> want_proc) {
  for (const Source& from : SOURCES) {
    const auto holder = platform::port_holder(at, port, from.source);
    ASSERT_TRUE(holder.ok()) << from.name << ", " << what << ": " << holder.error().text();
    const auto& expected = from.source == platform::OwnerSource::proc_net ? want_proc : want;
    EXPECT_EQ(holder->has_value(), expected.has_value()) << from.name << ", " << what;
    if (holder->has_value() && expected) {
      EXPECT_EQ((*holder)->uid, expected->uid) << from.name << ", " << what;
      EXPECT_EQ((*holder)->listening, expected->listening) << from.name << ", " << what;
    }
  }
}

struct HolderCase {
  const char* what;
  std::vector<Bound> sockets;  // this process's, on one port
  Loopback at;
  std::optional<PortHolder> want;
  std::optional<PortHolder> want_proc;
};

void expect_holders(const std::vector<HolderCase>& cases) {
  for (const auto& c : cases) {
    std::uint16_t port = 0;
    std::vector<UniqueFd> held;
    hold_on_one_port(c.what, c.sockets, held, port);
    if (::testing::Test::HasFatalFailure()) return;
    expect_holder(std::string(c.what) + " at " + at_name(c.at), c.at, port, c.want, c.want_proc);
  }
}

TEST(PortHolder, TheListenerThatTakesConnectionsToALoopbackAddress) {
  const PortHolder listening{::geteuid(), true};
  const std::optional<PortHolder> none;
  expect_holders({
      {"127.0.0.1", {{"127.0.0.1"}}, Loopback::v4, listening, listening},
      {"the dual-stack IPv6 wildcard", {{"::"}}, Loopback::v4, listening, listening},
      {"127.0.0.1 through IPv6", {{"::ffff:127.0.0.1"}}, Loopback::v4, listening, listening},
      {"::1 and 127.0.0.2", {{"::1"}, {"127.0.0.2"}}, Loopback::v4, none, none},
      // /proc does not say whether an IPv6 listener takes IPv4: it counts as one that does.
      {"an IPv6-only wildcard", {{"::", true, true}}, Loopback::v4, none, listening},
      {"::1", {{"::1"}}, Loopback::v6, listening, listening},
      {"an IPv6-only wildcard", {{"::", true, true}}, Loopback::v6, listening, listening},
      {"the dual-stack IPv6 wildcard", {{"::"}}, Loopback::v6, listening, listening},
      {"127.0.0.1 and 127.0.0.2", {{"127.0.0.1"}, {"127.0.0.2"}}, Loopback::v6, none, none},
      {"127.0.0.1 through IPv6", {{"::ffff:127.0.0.1"}}, Loopback::v6, none, none},
      {"nothing (a port just freed)", {}, Loopback::v4, none, none},
      {"nothing (a port just freed)", {}, Loopback::v6, none, none},
  });
}

// Where the kernel does not list sockets bound without listening (asked of it directly, not
// through the code tested), such a socket has no holder that can be told, and that is no error.
TEST(PortHolder, ASocketBoundThereWithoutListening) {
  const PortHolder listening{::geteuid(), true};
  const std::optional<PortHolder> none;
  const std::optional<PortHolder> bound =
      test::kernel_lists_bound_sockets() ? std::optional(PortHolder{::geteuid(), false}) : none;
  expect_holders({
      {"127.0.0.1", {{"127.0.0.1", false}}, Loopback::v4, bound, none},
      {"the IPv4 wildcard", {{"0.0.0.0", false}}, Loopback::v4, bound, none},
      {"127.0.0.1 through IPv6", {{"::ffff:127.0.0.1", false}}, Loopback::v4, bound, none},
      {"the dual-stack IPv6 wildcard", {{"::", false}}, Loopback::v4, bound, none},
      {"an IPv6-only wildcard", {{"::", false, true}}, Loopback::v4, none, none},
      {"127.0.0.2", {{"127.0.0.2", false}}, Loopback::v4, none, none},
      {"::1", {{"::1", false}}, Loopback::v6, bound, none},
      {"an IPv6-only wildcard", {{"::", false, true}}, Loopback::v6, bound, none},
      {"127.0.0.1", {{"127.0.0.1", false}}, Loopback::v6, none, none},
      // A listener that takes the connections comes before a socket only bound.
      {"::1 listening, 127.0.0.1 bound",
       {{"::1"}, {"127.0.0.1", false}},
       Loopback::v4,
       bound,
       none},
      {"::1 listening, 127.0.0.1 bound",
       {{"::1"}, {"127.0.0.1", false}},
       Loopback::v6,
       listening,
       listening},
  });
}

TEST(PortHolder, AnotherAccountsSocketIsThatAccounts) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  const std::optional<PortHolder> none;
  // The other account's bound-only socket, as this kernel can tell it (see above).
  const std::optional<PortHolder> other_bound =
      test::kernel_lists_bound_sockets() ? std::optional(PortHolder{test::OTHER_ACCOUNT, false})
                                         : none;
  struct Case {
    const char* what;
    bool other_listens;         // else only bound
    bool other_on_ipv6;         // on ::1, else on 127.0.0.1
    std::optional<Bound> ours;  // this process's socket on the same port
    Loopback at;
    std::optional<PortHolder> want;
    std::optional<PortHolder> want_proc;
  } cases[] = {
      {"listening on ::1", true, true, std::nullopt, Loopback::v6,
       PortHolder{test::OTHER_ACCOUNT, true}, PortHolder{test::OTHER_ACCOUNT, true}},
      {"bound to 127.0.0.1", false, false, std::nullopt, Loopback::v4, other_bound, none},
      {"bound to ::1", false, true, std::nullopt, Loopback::v6, other_bound, none},
      {"bound to 127.0.0.1, ours listening on ::1", false, false, Bound{"::1"}, Loopback::v4,
       other_bound, none},
      {"bound to 127.0.0.1, ours listening on ::1", false, false, Bound{"::1"}, Loopback::v6,
       PortHolder{::geteuid(), true}, PortHolder{::geteuid(), true}},
  };
  for (const auto& c : cases) {
    auto plan = c.other_listens ? test::OtherAccountClients::Plan::listening(0, c.other_on_ipv6)
                                : test::OtherAccountClients::Plan::bound(0, c.other_on_ipv6);
    test::OtherAccountClients other(plan);
    const auto held = other.outcome();
    ASSERT_TRUE(held.has_value()) << c.what;
    std::uint16_t port = held->port;
    UniqueFd ours;
    if (c.ours) {
      ours = bind_socket(*c.ours, port);
      ASSERT_TRUE(ours.valid()) << c.what;
    }
    expect_holder(std::string("the other account ") + c.what + ", at " + at_name(c.at), c.at, port,
                  c.want, c.want_proc);
  }
}

}  // namespace
}  // namespace tarvellon
