/*
 * Unit tests for the process-wide state: Unicode white-space trimming, set_current_server's effect
 * on CURRENT_SERVER, RECONNECT_SEQ and RECONNECT_NOTIFY, the activate callback slot, the starting
 * values of the global flags and limits, and conversion of clock times to Unix seconds. The
 * table-driven tests write every global they read before each case, so no case depends on what an
 * earlier test left behind.
 */
#include "host/shared_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ui/query.hpp"

namespace tarvellon {
namespace {

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  192.0.2.9:7575 ", "192.0.2.9:7575"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000x\u2028\u2029\u202f\u205f\u1680\u0085", "x"},
      {"\u2000\u200ax y\u2003", "x y"},    // inner blank kept
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xa0x\xc2", "\xa0x\xc2"},  // stray bytes are not spaces
      {"ñ ", "ñ"},
  };
  // Only the ends are trimmed: a blank between characters stays, a zero-width space counts as
  // text, and lone bytes that are not valid sequences are kept rather than treated as spaces.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.want) << c.in;
}

// Every case starts from a known stored address and counter, with a waiter registered on
// RECONNECT_NOTIFY before the call.
TEST(SetCurrentServer, StoresTrimmedNewAddressesAndSignalsOnlyRealChanges) {
  struct Case {
    const char* stored;
    std::uint32_t seq;
    std::string input;
    const char* want_stored;
    std::uint32_t want_seq;
    bool woken;
  } cases[] = {
      {"", 10, "  192.0.2.9:7575 ", "192.0.2.9:7575", 11, true},
      {"192.0.2.9:7575", 11, "192.0.2.9:7575", "192.0.2.9:7575", 11, false},
      {"192.0.2.9:7575", 11, "\u3000192.0.2.9:7575\t", "192.0.2.9:7575", 11, false},
      {"192.0.2.9:7575", 11, "", "192.0.2.9:7575", 11, false},
      {"192.0.2.9:7575", 11, " \t\u00a0 ", "192.0.2.9:7575", 11, false},
      {"192.0.2.9:7575", 11, "servidor.local:7575", "servidor.local:7575", 12, true},
      {"a:1", 4294967295u, "b:1", "b:1", 0, true},  // the counter wraps
  };
  for (const auto& c : cases) {
    CURRENT_SERVER.set(c.stored);
    RECONNECT_SEQ.store(c.seq);
    // The waiter is registered before the call, so a notification raised inside set_current_server
    // is seen. Input that trims to the stored address, or to nothing, must leave the address, the
    // counter and the waiter untouched.
    auto waiter = RECONNECT_NOTIFY.notified();
    set_current_server(c.input);
    EXPECT_EQ(CURRENT_SERVER.get(), c.want_stored) << c.input;
    EXPECT_EQ(RECONNECT_SEQ.load(), c.want_seq) << c.input;
    EXPECT_EQ(waiter.notified(), c.woken) << c.input;
  }
}

TEST(RunActivateCallback, RunsTheStoredCallbackOutsideItsLock) {
  ACTIVATE_CALLBACK.set(nullptr);
  // With a null slot the call returns without invoking anything.
  run_activate_callback();  // empty: nothing happens

  int calls = 0;
  ACTIVATE_CALLBACK.set(std::make_shared<const std::function<void()>>([&calls] {
    ++calls;
    // Touching the slot from inside the callback would deadlock if the lock were still held.
    ACTIVATE_CALLBACK.set(nullptr);
  }));
  // The callback clears the slot on its first run, so the second call finds it empty and calls
  // stays 1.
  run_activate_callback();
  run_activate_callback();
  EXPECT_EQ(calls, 1);
}

TEST(ProcessWideValues, StartAsDocumented) {
  EXPECT_TRUE(PAGE_VISIBLE.load());
  EXPECT_TRUE(WINDOW_SHOWN.load());
  EXPECT_FALSE(DEVICE_IN_USE.load());
  EXPECT_EQ(DEVICE_RELEASED_AT.load(), 0u);
  EXPECT_EQ(PAGE_EVENTS_MAX, 4096u);
  EXPECT_EQ(EVENT_BUS_CAPACITY, 64u);
}

TEST(UnixSeconds, CountsWholeSecondsAndClampsBefore1970) {
  using std::chrono::system_clock;
  struct Case {
    std::chrono::milliseconds since_epoch;
    std::uint64_t want;
  } cases[] = {
      {std::chrono::milliseconds(0), 0},
      {std::chrono::milliseconds(1999), 1},
      {std::chrono::milliseconds(1'700'000'000'999), 1'700'000'000},
      {std::chrono::milliseconds(-1), 0},
      {std::chrono::milliseconds(-86'400'000), 0},
  };
  // Seconds are truncated, so 1999 ms gives 1. Any time before the epoch, whether -1 ms or a day
  // earlier, gives 0 rather than a negative count.
  for (const auto& c : cases)
    EXPECT_EQ(unix_seconds(system_clock::time_point(c.since_epoch)), c.want)
        << c.since_epoch.count();
  // A lower bound that unix_now can pass only by reading the real clock.
  EXPECT_GT(unix_now(), 1'700'000'000u);
}

}  // namespace
}  // namespace tarvellon
