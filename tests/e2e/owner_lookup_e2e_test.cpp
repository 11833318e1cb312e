// The real program on a computer whose kernel offers no socket diagnostics (a preloaded library
// takes them away): the owners of its connections come from /proc/net, so the user's page and
// the driver are served and another account is still turned away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_stack.hpp"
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

  const std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  test::OtherAccountClients other(test::OtherAccountClients::Plan::asking(rig.ui_port, 3, ask));
  const auto outcome = other.outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->connected, 3u);
  EXPECT_EQ(outcome->reply_bytes, 0u);
  EXPECT_EQ(outcome->closed, 3u);
  EXPECT_TRUE(rig.wait_log("interfaz: conexión de otra cuenta rechazada (uid 65534)")) << rig.log();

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

}  // namespace
}  // namespace tarvellon
