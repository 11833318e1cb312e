/*
 * Tests the reconnect loop and its texts. retry_reason turns an error chain into a short reason,
 * info_json and client_name_from_env build page and client texts, and reconnect_cycles runs a
 * fixed number of sessions with waits between them. The loop tests inject run_session, sleep and
 * now through ReconnectDeps. Sessions therefore end as scripted, and the clock moves only by
 * session lengths and waits. Status and info events are read from the bus once the loop has
 * finished.
 */
#include "runtime/reconnect.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "host/log.hpp"
#include "phone_link/connect_server.hpp"
#include "support/async_run.hpp"
#include "support/page_events.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

struct ReasonCase {
  Error error;
  const char* reason;
};

// The rules are checked in order (refused, then timeout, then unreachable) against every link of
// the chain, so "refused and timed out" counts as refused and the context "10060" counts too.
// Matching is case-sensitive: "Connection REFUSED" and "Timed Out" match nothing and fall back to
// the innermost cause, as "early eof" does.
TEST(RetryReason, FirstMatchingRuleOfTheWholeChainElseTheInnermostCause) {
  const ReasonCase cases[] = {
      {Error("os error 10061"), "conexión rechazada (¿servidor parado?)"},
      {Error("Connection refused").context("conectando a 1.2.3.4:7575"),
       "conexión rechazada (¿servidor parado?)"},
      {Error("refused and timed out"), "conexión rechazada (¿servidor parado?)"},
      {Error("Connection timed out"), "no responde"},
      {Error("x").context("10060"), "no responde"},
      {Error("tiempo de espera agotado"), "no responde"},
      {Error("Network is unreachable"), "equipo inalcanzable"},
      {Error("red inaccesible"), "equipo inalcanzable"},
      {Error("10065"), "equipo inalcanzable"},
      {Error("Connection REFUSED"), "Connection REFUSED"},
      {Error("Timed Out"), "Timed Out"},
      {Error("early eof").context("claim"), "early eof"},
      {Error("sesión con el servidor terminada"), "sesión con el servidor terminada"},
  };
  for (const ReasonCase& c : cases) {
    EXPECT_EQ(retry_reason(c.error), c.reason) << c.error.text();
  }
}

TEST(RetryReason, LinuxConnectErrorsOfBothLinks) {
  // The address holds 110 and 111, which must not pass for error numbers.
  const std::string address = "192.168.111.110:7575";
  struct Case {
    int error;
    const char* reason;  // nothing: the raw text
  } cases[] = {
      {ECONNREFUSED, "conexión rechazada (¿servidor parado?)"},
      {ETIMEDOUT, "no responde"},
      {EHOSTUNREACH, "equipo inalcanzable"},
      {ENETUNREACH, "equipo inalcanzable"},
      {ECONNRESET, nullptr},
  };
  for (const Case& c : cases) {
    // As the socket reports it.
    const asio::error_code ec(c.error, asio::error::get_system_category());
    // The plain and encrypted link wrappers must give the same reason. ECONNRESET has no rule, so
    // each expects its own innermost cause.
    const Error plain = plain_connect_error(address, ec);
    const Error encrypted = encrypted_link_error(noise::LinkError::io(ec));
    EXPECT_EQ(retry_reason(plain), c.reason ? c.reason : plain.cause()) << plain.text();
    EXPECT_EQ(retry_reason(encrypted), c.reason ? c.reason : encrypted.cause()) << encrypted.text();
  }
}

TEST(ReconnectTexts, InfoAndClientName) {
  EXPECT_EQ(info_json("", 3240), R"({"addr":"","usbipPort":3240})");
  EXPECT_EQ(info_json("10.0.0.2:7575", 47240), R"({"addr":"10.0.0.2:7575","usbipPort":47240})");
  {
    // An unset COMPUTERNAME, or one holding byte 0xff, falls back to "windows", while an empty
    // value stays empty.
    test::ScopedEnv unset("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(client_name_from_env(), "windows");
  }
  {
    test::ScopedEnv empty("COMPUTERNAME", std::string());
    EXPECT_EQ(client_name_from_env(), "");
  }
  {
    test::ScopedEnv bad("COMPUTERNAME", std::string("pc\xff"));
    EXPECT_EQ(client_name_from_env(), "windows");
  }
  {
    test::ScopedEnv named("COMPUTERNAME", std::string("escritorio"));
    EXPECT_EQ(client_name_from_env(), "escritorio");
  }
}

// Sessions scripted by how long they run and how they end; the clock moves only by them and by
// the retry waits.
struct ScriptedSession {
  std::chrono::seconds runs;
  bool ok;
};

struct LoopRun {
  std::vector<std::uint64_t> waits;
  std::vector<std::string> statuses;
  std::vector<std::string> infos;
  std::vector<std::string> addresses;
};

// CURRENT_SERVER is set before the loop starts. Passing the script length as the cycle count makes
// each scripted session run exactly once.
LoopRun run_loop(std::deque<ScriptedSession> script, const std::string& server) {
  CURRENT_SERVER.set(server);
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  LoopRun out;
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  auto page = state.events.subscribe();
  ReconnectDeps deps;
  const std::uint64_t cycles = script.size();
  // Failed sessions return a refused error under a context, which retry_reason maps to the
  // "conexión rechazada" reason.
  deps.run_session = [&script, &out, now](SharedState, std::string address, std::string,
                                          std::uint16_t) -> asio::awaitable<Status> {
    out.addresses.push_back(address);
    ScriptedSession s = script.front();
    script.pop_front();
    *now += s.runs;
    if (s.ok) co_return Status{};
    co_return Error("Connection refused").context("conectando a " + address);
  };
  deps.sleep = [&out, now](std::chrono::seconds d) -> asio::awaitable<void> {
    out.waits.push_back(static_cast<std::uint64_t>(d.count()));
    *now += d;
    co_return;
  };
  deps.now = [now] { return *now; };
  EXPECT_TRUE(test::run_async(
      [&]() -> asio::awaitable<void> { co_await reconnect_cycles(state, 3240, deps, cycles); }));
  const auto events = test::take_events(page);
  out.statuses = test::data_of(events, "status");
  out.infos = test::data_of(events, "info");
  return out;
}

// Waits grow 3, 6, 8 and then stay at 8. Status 1 is the second failure, which announces the 6 s
// wait. The log keeps the full error chain, not the short reason.
TEST(ReconnectLoop, FailuresWaitThreeSixEightEight) {
  const LoopRun run =
      run_loop({{0s, false}, {0s, false}, {0s, false}, {0s, false}, {0s, false}}, "127.0.0.1:7575");
  EXPECT_EQ(run.waits, (std::vector<std::uint64_t>{3, 6, 8, 8, 8}));
  ASSERT_EQ(run.statuses.size(), 5u);
  EXPECT_EQ(run.statuses[1],
            R"({"text":"Sin conexión con 127.0.0.1:7575: conexión rechazada (¿servidor parado?). )"
            R"(Reintentando en 6 s…","online":false})");
  EXPECT_EQ(run.infos.size(), 5u);
  const auto log = recent_log();
  EXPECT_TRUE(log.back().ends_with(
      " puente: conectando a 127.0.0.1:7575: Connection refused. Reintentando en 8 s…"))
      << log.back();
}

// A failed session longer than 60 s resets the wait to 3 before its status is shown. One of
// exactly 60 s does not reset it, so the last wait stays 8.
TEST(ReconnectLoop, ALongSessionResetsTheDelayBeforeItIsShownExactlySixtyDoesNot) {
  const LoopRun run = run_loop(
      {{0s, false}, {0s, false}, {61s, false}, {0s, false}, {0s, false}, {60s, false}}, "h:1");
  EXPECT_EQ(run.waits, (std::vector<std::uint64_t>{3, 6, 3, 6, 8, 8}));
  EXPECT_NE(run.statuses[2].find("Reintentando en 3 s…"), std::string::npos);
}

// A session that ends ok resets the delay but adds no wait and no status, so four sessions give
// three waits. An empty address is passed through unchanged.
TEST(ReconnectLoop, ASessionEndedOnRequestStartsTheNextAtOnceWithTheDelayBackAtThree) {
  const LoopRun run = run_loop({{0s, false}, {0s, false}, {5s, true}, {0s, false}}, "");
  EXPECT_EQ(run.waits, (std::vector<std::uint64_t>{3, 6, 3}));
  EXPECT_EQ(run.statuses.size(), 3u);
  EXPECT_EQ(run.infos.front(), R"({"addr":"","usbipPort":3240})");
  EXPECT_EQ(run.addresses, (std::vector<std::string>{"", "", "", ""}));
}

// The loop reads CURRENT_SERVER at the start of each cycle, so a change made during a session
// applies to the next one, and last_info follows it.
TEST(ReconnectLoop, EachCycleReadsTheCurrentServerAfresh) {
  CURRENT_SERVER.set("a:1");
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  std::vector<std::string> seen;
  ReconnectDeps deps;
  deps.run_session = [&seen](SharedState, std::string address, std::string,
                             std::uint16_t) -> asio::awaitable<Status> {
    seen.push_back(address);
    set_current_server("b:2");
    co_return Status{};
  };
  deps.sleep = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
  ASSERT_TRUE(test::run_async(
      [&]() -> asio::awaitable<void> { co_await reconnect_cycles(state, 3240, deps, 2); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(state.last_info->get(),
            std::optional<std::string>(R"({"addr":"b:2","usbipPort":3240})"));
  // Puts the process-wide server back for the other tests.
  CURRENT_SERVER.set("");
}

}  // namespace
}  // namespace tarvellon
