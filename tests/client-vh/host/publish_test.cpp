/*
 * Tests the functions that turn page updates into named events on a broadcast bus.
 * `publish_status` sends a one-line JSON "status" event and also stores that JSON in `last_status`
 * for replay. `publish_pad` and `publish_pairing_cleared` only send their events. `Bus` builds a
 * `SharedPageState` over a fresh event bus and subscribes one receiver before anything is
 * published, because a receiver gets only events sent after it subscribes.
 */
#include "host/publish.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/page_events.hpp"

namespace tarvellon {
namespace {

// A shared state with one subscribed page client.
struct Bus {
  // The receiver is subscribed here, before any publish, so every event sent during the test
  // reaches it.
  Bus()
      : state(SharedPageState::create(EventBus::make(EVENT_BUS_CAPACITY).first)),
        page(state.events.subscribe()) {}
  // Takes whatever the receiver holds at this point, as event name and data pairs.
  std::vector<std::pair<std::string, std::string>> drain() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : test::take_events(page)) out.emplace_back(e.name, e.data);
    return out;
  }
  SharedPageState state;
  EventBus::Receiver page;
};

TEST(PublishStatus, SendsOneLineJsonAndKeepsItForReplay) {
  struct Case {
    std::string text;
    bool online;
    std::string want;
  } cases[] = {
      {"conectado a 192.0.2.9:7575", true,
       R"({"text":"conectado a 192.0.2.9:7575","online":true})"},
      {"sin \"servidor\"\nC:\\ruta", false,
       R"({"text":"sin \"servidor\"\nC:\\ruta","online":false})"},
      {"", false, R"({"text":"","online":false})"},
  };
  // In the second case the quote, line feed and backslash come out escaped, so the data stays on
  // one line.
  for (const auto& c : cases) {
    Bus bus;
    publish_status(bus.state, c.text, c.online);
    auto events = bus.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "status");
    EXPECT_EQ(events[0].second, c.want);
    EXPECT_EQ(events[0].second.find('\n'), std::string::npos);
    // The replay value is exactly the JSON that was sent.
    EXPECT_EQ(bus.state.last_status->get(), c.want);
  }
}

TEST(PublishStatus, WithNoPageConnectedStillUpdatesTheReplayValue) {
  SharedPageState state = SharedPageState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  publish_status(state, "buscando", false);
  EXPECT_EQ(state.last_status->get(), R"({"text":"buscando","online":false})");
  // A page that subscribes afterwards gets nothing live from before it came.
  auto late = state.events.subscribe();
  // Anything from before the page subscribed is in `last_status` alone, not on the bus.
  EXPECT_EQ(late.try_recv().status, async::BroadcastStatus::empty);
}

TEST(PublishPadAndPairing, SendTheirEventsAndStoreNothing) {
  Bus bus;
  publish_pad(bus.state.events, R"({"b":1})");
  publish_pairing_cleared(bus.state.events);
  auto events = bus.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"pad", R"({"b":1})"}));
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"pairing", R"({"needed":false})"}));
  // Pad and pairing events leave the replay value empty.
  EXPECT_EQ(bus.state.last_status->get(), std::nullopt);
}

}  // namespace
}  // namespace tarvellon
