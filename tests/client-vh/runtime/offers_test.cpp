/*
 * Tests the device offer list. update_device_offer merges a DeviceRecord into the process-wide
 * DEVICE_LIST, keyed by the vendor/product pair, and publishes the whole list as one "devices"
 * JSON event. The same text is also kept in last_devices. select_device stores the chosen pair:
 * that marks the matching entry current in later events and advances RECONNECT_SEQ, which wakes
 * wait_reconnect_request. Because the selection and the list are process-wide, the fixture resets
 * both before and after each test.
 */
#include "runtime/offers.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "support/async_run.hpp"
#include "support/page_events.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

device::DeviceRecord record(std::uint16_t vid, std::uint16_t pid, std::string meta,
                            std::string name, bool in_use = false) {
  device::DeviceRecord r;
  r.vendor_id = vid;
  r.product_id = pid;
  r.meta = std::move(meta);
  r.name = std::move(name);
  r.in_use = in_use;
  return r;
}

// Process-wide values back at their start values, and one page client on the bus.
class Offers : public ::testing::Test {
 protected:
  // The page subscribes at construction, before any update, so it receives every event the test
  // publishes.
  Offers()
      : state(SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first)),
        page(state.events.subscribe()) {
    SELECTED_DEVICE.set(DEFAULT_SELECTED_DEVICE);
    clear_device_offer();
  }
  ~Offers() override {
    SELECTED_DEVICE.set(DEFAULT_SELECTED_DEVICE);
    clear_device_offer();
  }
  // Drains the page's bus and fails on any event not named "devices".
  std::vector<std::string> devices_events() {
    std::vector<std::string> out;
    for (const auto& e : test::take_events(page)) {
      EXPECT_STREQ(e.name, "devices");
      out.push_back(e.data);
    }
    return out;
  }
  SharedState state;
  EventBus::Receiver page;
};

// Each update publishes once, so n records give n events. Ids print as four lowercase hex digits,
// meta becomes "<meta> · vid:pid", and an empty name becomes "Dispositivo". Control bytes and
// quotes are JSON-escaped. A repeated pair keeps its first position but takes the newer record.
// 3285:0689 is the default selection, so it shows current true.
TEST_F(Offers, EveryUpdatePublishesTheWholeList) {
  const std::string pad = R"({"name":"Mando","meta":"Xbox \u0007 · 3285:0689","vid":"3285",)"
                          R"("pid":"0689","inUse":false,"current":true})";
  struct Case {
    const char* what;
    std::vector<device::DeviceRecord> records;
    std::string last;  // the last event's text
  };
  Case cases[] = {
      {"selected device", {record(0x3285, 0x0689, "Xbox \x07", "Mando")}, "[" + pad + "]"},
      {"empty name and meta, short ids",
       {record(0x00ab, 0x0cd0, "", "", true)},
       R"([{"name":"Dispositivo","meta":" · 00ab:0cd0","vid":"00ab","pid":"0cd0","inUse":true,)"
       R"("current":false}])"},
      {"same pair twice keeps the position and takes the second record",
       {record(0x1111, 0x2222, "uno", "A"), record(0x3285, 0x0689, "Xbox \x07", "Mando"),
        record(0x1111, 0x2222, "dos \"q\"", "A2", true)},
       R"([{"name":"A2","meta":"dos \"q\" · 1111:2222","vid":"1111","pid":"2222","inUse":true,)"
       R"("current":false},)" +
           pad + "]"},
      {"A, B, A",
       {record(0xA, 0x1, "", "A"), record(0xB, 0x1, "", "B"), record(0xA, 0x1, "", "A")},
       R"([{"name":"A","meta":" · 000a:0001","vid":"000a","pid":"0001","inUse":false,)"
       R"("current":false},{"name":"B","meta":" · 000b:0001","vid":"000b","pid":"0001",)"
       R"("inUse":false,"current":false}])"},
  };
  for (const auto& c : cases) {
    clear_device_offer();
    for (const auto& r : c.records) update_device_offer(state, r);
    auto events = devices_events();
    ASSERT_EQ(events.size(), c.records.size()) << c.what;
    EXPECT_EQ(events.back(), c.last) << c.what;
    EXPECT_EQ(state.last_devices->get(), c.last) << c.what;
  }
}

// current is computed when publishing, so A shows as current in the next event even though its
// record arrived before select_device.
TEST_F(Offers, CurrentFollowsTheSelection) {
  update_device_offer(state, record(0x1111, 0x2222, "m", "A"));
  select_device(0x1111, 0x2222);
  update_device_offer(state, record(0x3285, 0x0689, "m", "B"));
  EXPECT_EQ(devices_events().back(),
            R"([{"name":"A","meta":"m · 1111:2222","vid":"1111","pid":"2222","inUse":false,)"
            R"("current":true},{"name":"B","meta":"m · 3285:0689","vid":"3285","pid":"0689",)"
            R"("inUse":false,"current":false}])");
}

// A phone that sends thousands of distinct records: the list stops at its room, records of
// listed pairs still replace their entries in place, the selected pair still finds its place,
// and a record that is not taken publishes nothing.
TEST_F(Offers, ThousandsOfDistinctRecordsLeaveABoundedList) {
  // 20000 distinct pids under one vid: only DEVICE_LIST_CAP records are taken, and each taken
  // record publishes exactly one event.
  std::size_t taken = 0;
  for (std::uint16_t i = 0; i < 20000; ++i)
    taken += update_device_offer(state, record(0x1000, i, "m", "n" + std::to_string(i))) ? 1u : 0u;
  EXPECT_EQ(taken, DEVICE_LIST_CAP);
  EXPECT_EQ(devices_events().size(), DEVICE_LIST_CAP);

  struct Case {
    const char* what;
    device::DeviceRecord record;
    bool taken;
    std::size_t size_after;
  } cases[] = {
      {"a further pair finds no room", record(0x2000, 1, "m", "x"), false, DEVICE_LIST_CAP},
      {"a listed pair is replaced in place", record(0x1000, 3, "otra", "N3", true), true,
       DEVICE_LIST_CAP},
      {"the selected pair always finds its place", record(0x3285, 0x0689, "m", "Mando"), true,
       DEVICE_LIST_CAP + 1},
      {"and is replaced in place afterwards", record(0x3285, 0x0689, "m2", "Mando2"), true,
       DEVICE_LIST_CAP + 1},
      {"but opens no room for others", record(0x2000, 2, "m", "y"), false, DEVICE_LIST_CAP + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(update_device_offer(state, c.record), c.taken);
    EXPECT_EQ(devices_events().size(), c.taken ? 1u : 0u);
    EXPECT_EQ(DEVICE_LIST.get().size(), c.size_after);
  }
  const auto list = DEVICE_LIST.get();
  // Entry 3 kept its index and took the new name, meta and inUse.
  EXPECT_EQ(list[3], (DeviceOffer{"N3", "otra", 0x1000, 3, true}));
  // The selected pair was appended past the cap, at the end of the list.
  EXPECT_EQ(list.back(), (DeviceOffer{"Mando2", "m2", 0x3285, 0x0689, false}));
  EXPECT_NE(state.last_devices->get()->find(R"("name":"Mando2","meta":"m2 · 3285:0689",)"
                                            R"("vid":"3285","pid":"0689","inUse":false,)"
                                            R"("current":true})"),
            std::string::npos);
}

// The page keeps the last list until the next event; the next update starts from empty.
TEST_F(Offers, ClearPublishesNothingAndTheNextUpdateListsOneEntry) {
  update_device_offer(state, record(1, 2, "", "A"));
  update_device_offer(state, record(3, 4, "", "B"));
  (void)devices_events();
  std::string before = *state.last_devices->get();
  clear_device_offer();
  EXPECT_TRUE(devices_events().empty());
  // Clearing leaves last_devices holding the previous list text.
  EXPECT_EQ(state.last_devices->get(), before);
  EXPECT_TRUE(DEVICE_LIST.get().empty());
  update_device_offer(state, record(3, 4, "", "B"));
  EXPECT_EQ(devices_events(),
            std::vector<std::string>{R"([{"name":"B","meta":" · 0003:0004","vid":"0003",)"
                                     R"("pid":"0004","inUse":false,"current":false}])"});
}

// Selecting the pair already stored, including the default at the start, leaves RECONNECT_SEQ
// unchanged; each different pair advances it by exactly one.
TEST_F(Offers, SelectingSignalsAReconnectOnlyForANewPair) {
  struct Case {
    DevicePair pair;
    std::uint32_t steps;
  } cases[] = {
      {DEFAULT_SELECTED_DEVICE, 0},
      {{0x045e, 0x0b12}, 1},
      {{0x045e, 0x0b12}, 0},
      {{0x045e, 0x0b13}, 1},
  };
  for (const auto& c : cases) {
    std::uint32_t before = RECONNECT_SEQ.load();
    select_device(c.pair.vid, c.pair.pid);
    EXPECT_EQ(RECONNECT_SEQ.load() - before, c.steps) << hex4(c.pair.pid);
    EXPECT_EQ(selected_device(), c.pair);
  }
}

// A wait on the sequence read at the start times out while nothing changes, and still times out
// after the stored pair is selected again. It returns once a new pair is selected mid-wait. Index
// 0 of the || result means the wait finished first.
TEST_F(Offers, SelectingWakesAWaitingSession) {
  std::uint32_t seq = RECONNECT_SEQ.load();
  ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    auto idle = co_await (wait_reconnect_request(seq) || test::sleep_for(20ms));
    EXPECT_EQ(idle.index(), 1u);
    select_device(0x3285, 0x0689);  // already stored
    idle = co_await (wait_reconnect_request(seq) || test::sleep_for(20ms));
    EXPECT_EQ(idle.index(), 1u);
    // The session is already asleep when the page's choice arrives.
    auto choose = []() -> asio::awaitable<void> {
      co_await test::sleep_for(20ms);
      select_device(0x1234, 0x5678);
      // The long sleep keeps choose() from finishing before the wait it is meant to wake.
      co_await test::sleep_for(2s);
    };
    auto r = co_await (wait_reconnect_request(seq) || choose());
    EXPECT_EQ(r.index(), 0u);
  }));
}

TEST(HexIds, AlwaysFourLowercaseDigits) {
  struct Case {
    std::uint16_t v;
    const char* want;
  } cases[] = {{0, "0000"}, {0xab, "00ab"}, {0xcd0, "0cd0"}, {0xBEEF, "beef"}, {0xffff, "ffff"}};
  for (const auto& c : cases) EXPECT_EQ(hex4(c.v), c.want);
}

}  // namespace
}  // namespace tarvellon
