// The refusal lines of connections from other accounts: each account's once a minute.
#include "host/peer_account.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// Traced on the clock: uid 65534 is logged at 0s and again at 60s, while its calls at 1s and 59s
// are dropped. A dropped call does not restart the minute. The case with no known owner has a
// minute of its own.
TEST(RefusalLog, EachAccountIsLoggedOnceAMinute) {
  std::vector<std::string> lines;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  RefusalLog log(
      "USB/IP", [&](std::string line) { lines.push_back(std::move(line)); }, [&] { return now; });
  const std::string nobody = "USB/IP: conexión de otra cuenta rechazada (uid 65534)";
  const std::string other = "USB/IP: conexión de otra cuenta rechazada (uid 1001)";
  const std::string unknown = "USB/IP: conexión rechazada: no se sabe de qué cuenta es (motivo)";
  struct Step {
    std::chrono::seconds after;        // since the previous step
    std::optional<std::uint32_t> uid;  // nothing: the owner was not found
    // nullopt: the call writes nothing.
    std::optional<std::string> want;
  } steps[] = {
      {0s, 65534, nobody}, {1s, 65534, std::nullopt}, {0s, 1001, other},
      {0s, {}, unknown},   {0s, {}, std::nullopt},    {58s, 65534, std::nullopt},
      {1s, 65534, nobody}, {0s, 1001, std::nullopt},  {59s, 1001, other},
      {0s, {}, unknown},   {0s, 65534, std::nullopt}, {1s, 65534, nobody},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    now += s.after;
    // Cleared on every step, so the check sees only this step's output.
    lines.clear();
    if (s.uid)
      log.foreign(*s.uid);
    else
      log.unknown("motivo");
    EXPECT_EQ(lines, s.want ? std::vector<std::string>{*s.want} : std::vector<std::string>{})
        << "step " << i;
  }
}

}  // namespace
}  // namespace tarvellon
