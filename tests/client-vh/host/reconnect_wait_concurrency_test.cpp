/*
 * Tests wait_reconnect_request against the shared counter RECONNECT_SEQ by racing each wait with
 * sleep_for through the || awaitable operator: result index 0 means the wait ended, index 1 means
 * the timer won. Each test first sets RECONNECT_SEQ and CURRENT_SERVER directly to fix the
 * starting state. It then changes the server through set_current_server from a separate
 * std::thread, so the wake-up must cross threads.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "host/shared_state.hpp"
#include "support/async_run.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::run_async;
using test::sleep_for;

TEST(WaitReconnectRequest, CompletesAtOnceWhenTheCounterAlreadyMoved) {
  // The counter is already 5 and the waiter captured 4, so the wait must end without any
  // notification; the 2s timer only limits a failure.
  RECONNECT_SEQ.store(5);
  ASSERT_TRUE(run_async([]() -> asio::awaitable<void> {
    auto r = co_await (wait_reconnect_request(4) || sleep_for(2s));
    EXPECT_EQ(r.index(), 0u);
  }));
}

TEST(WaitReconnectRequest, WaitsWhileEqualAndEndsAfterAChangeEvenAcrossTheWrap) {
  struct Case {
    std::uint32_t start;
    int changes;
  } cases[] = {{7, 1}, {7, 2}, {4294967295u, 1}};
  for (const auto& c : cases) {
    CURRENT_SERVER.set("inicio:1");
    RECONNECT_SEQ.store(c.start);
    int completions = 0;
    ASSERT_TRUE(run_async(
        [&]() -> asio::awaitable<void> {
          // While the counter still equals the captured start, the wait must stay pending and let
          // the 30ms timer win.
          auto idle = co_await (wait_reconnect_request(c.start) || sleep_for(30ms));
          EXPECT_EQ(idle.index(), 1u) << "nothing changed yet";
          std::thread changer([&] {
            std::this_thread::sleep_for(10ms);
            for (int i = 0; i < c.changes; ++i)
              set_current_server("nuevo" + std::to_string(i) + ":1");
          });
          // With two changes the counter moves twice, but this single wait may complete only once.
          auto r = co_await (wait_reconnect_request(c.start) || sleep_for(5s));
          if (r.index() == 0) ++completions;
          changer.join();
        },
        2));
    EXPECT_EQ(completions, 1) << c.start << "/" << c.changes;
  }
}

// The change lands at every possible moment relative to the waiter's check; a lost wake-up shows
// as a waiter that only the time limit ends.
TEST(WaitReconnectRequest, NeverMissesAChangeRacingItsCheck) {
  for (int round = 0; round < 200; ++round) {
    // Counter and server are reset each round, so setting "b:1" is always a real change that moves
    // the counter.
    RECONNECT_SEQ.store(100);
    CURRENT_SERVER.set("a:1");
    std::uint32_t captured = RECONNECT_SEQ.load();
    bool woke = false;
    ASSERT_TRUE(run_async(
        [&]() -> asio::awaitable<void> {
          // Started before the wait, so the change can land before, during or after
          // wait_reconnect_request reads the counter.
          std::thread changer([] { set_current_server("b:1"); });
          auto r = co_await (wait_reconnect_request(captured) || sleep_for(5s));
          woke = r.index() == 0;
          changer.join();
        },
        2));
    ASSERT_TRUE(woke) << "round " << round;
  }
}

}  // namespace
}  // namespace tarvellon
