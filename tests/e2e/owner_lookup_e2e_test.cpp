// The real program on a computer whose kernel offers no socket diagnostics (a preloaded library
// takes them away): the owners of its connections come from /proc/net, so the user's page and
// the driver are served and another account is still turned away. And on one that offers them,
// connections the kernel finds only when asked by device leave them in use.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_stack.hpp"
#include "platform/peer_owner.hpp"
#include "support/other_account.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

struct Mode {
  const char* name;
  const char* variable;  // SOCK_DIAG_OFF
  const char* reason;    // as the log line gives it
};

void PrintTo(const Mode& mode, std::ostream* out) {
  *out << mode.name;
}

// The program's environment with the diagnostics taken away.
std::vector<std::string> without_sock_diag(const Mode& mode) {
  // A sanitised program checks that its runtime is loaded first; the preloaded library is.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asan_options += "verify_asan_link_order=0";
  return {"LD_PRELOAD=" TARVELLON_SOCK_DIAG_OFF, std::string("SOCK_DIAG_OFF=") + mode.variable,
          "ASAN_OPTIONS=" + asan_options};
}

// Three requests of another account (bound to the loopback device first, when asked) are closed
// unread, and the refusal is logged with its account.
void expect_refused_unread(const SessionRig& rig, bool loopback_device) {
  const std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto plan = test::OtherAccountClients::Plan::asking(rig.ui_port, 3, ask);
  plan.loopback_device = loopback_device;
  test::OtherAccountClients other(plan);
  const auto outcome = other.outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->connected, 3u);
  EXPECT_EQ(outcome->reply_bytes, 0u);
  EXPECT_EQ(outcome->closed, 3u);
  EXPECT_TRUE(rig.wait_log("interfaz: conexión de otra cuenta rechazada (uid 65534)")) << rig.log();
}

class NoSockDiagE2E : public ::testing::TestWithParam<Mode> {};

TEST_P(NoSockDiagE2E, ServesTheUserAndTheDriverAndStillRefusesAnotherAccount) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  RigOptions options;
  options.program_env = without_sock_diag(GetParam());
  SessionRig rig(options);
  ASSERT_TRUE(wait_until([&] { return accepts_connections(rig.ui_port); }, 30s)) << rig.log();

  constexpr int kRequests = 20;
  int served = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (ui_get(rig.ui_port, "/", 10).starts_with("HTTP/1.1 200 ")) ++served;
  }
  EXPECT_EQ(served, kRequests) << rig.log();
  EXPECT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 1, 30s)) << rig.log();

  expect_refused_unread(rig, false);

  const std::string unavailable = "el diagnóstico de sockets del núcleo no está disponible (";
  EXPECT_EQ(count_of(rig.log(), unavailable), 1u) << rig.log();
  EXPECT_TRUE(rig.log_has(unavailable + GetParam().reason + "); se consulta /proc/net/tcp\n"))
      << rig.log();
}

INSTANTIATE_TEST_SUITE_P(SocketOrAnswer, NoSockDiagE2E,
                         ::testing::Values(Mode{"NoSocket", "socket", "Protocol not supported"},
                                           Mode{"NotFoundForTcp", "enoent",
                                                "el núcleo no lo ofrece para TCP"}),
                         [](const auto& p) { return std::string(p.param.name); });

// GET / from this process over a connection bound to the loopback device; the whole reply.
std::string device_bound_get(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  std::string got;
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", sizeof "lo") == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// Any account may bind its socket to the loopback device before connecting, and the kernel's
// exact lookup does not find such a socket unless asked by device. Another account's connection
// of that kind, the first to arrive, is refused by its account, the diagnostics stay in use, and
// the user's own device-bound client is served.
TEST(OwnerLookupE2E, ConnectionsBoundToTheLoopbackDeviceAreToldByTheKernel) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  SessionRig rig;
  // Watched without connecting, so the other account's connections can be the first.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto holder = platform::port_holder(platform::Loopback::v4, rig.ui_port);
        return holder.ok() && holder->has_value() && (*holder)->listening;
      },
      30s))
      << rig.log();

  expect_refused_unread(rig, true);

  for (int i = 0; i < 5; ++i) {
    const std::string reply = device_bound_get(rig.ui_port);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << "request " << i << ": " << reply << "\n"
                                                    << rig.log();
  }
  EXPECT_EQ(count_of(rig.log(), "el diagnóstico de sockets del núcleo no está disponible"), 0u)
      << rig.log();
  EXPECT_EQ(count_of(rig.log(), "no se sabe de qué cuenta es"), 0u) << rig.log();
}

}  // namespace
}  // namespace tarvellon
