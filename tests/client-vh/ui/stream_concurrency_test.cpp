// The event stream over real sockets: head, replay order, live events from other threads,
// several clients, and a client that falls behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/publish.hpp"
#include "host/runtime.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

// The exact bytes the server writes on "/stream" before any event; open_stream compares them byte
// for byte.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n";

// Worked example: sse("latency", "{\"t\":0}") is 15 + 13 + 2 = 30 bytes.
std::string sse(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

using MetaGuard = async::AsyncLocked<OptionalText>::Guard;

// Takes the asynchronous lock of `last_meta` from a plain thread.
std::optional<MetaGuard> lock_meta(const SharedState& s) {
  std::optional<MetaGuard> held;
  // block_on drives the coroutine to completion on this thread. The guard then stays in held, so
  // the lock remains taken until the returned optional is reset or destroyed.
  block_on([](const SharedState& st, std::optional<MetaGuard>& out) -> asio::awaitable<void> {
    out.emplace(co_await st.last_meta->lock());
  }(s, held));
  return held;
}

class StreamTest : public ::testing::Test {
 protected:
  // UI_COUNTERS is global, so client counts are compared against the value at the start of each
  // test.
  void SetUp() override { baseline_ = UI_COUNTERS.clientes_stream.load(); }

  std::unique_ptr<test::RawClient> open_stream() {
    auto c = std::make_unique<test::RawClient>(server_.port());
    // The stream head is read here, so every caller starts reading at its first event frame.
    c->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: zp://localhost\r\n\r\n");
    EXPECT_EQ(c->read_exactly(kStreamHead.size()), kStreamHead);
    return c;
  }
  bool clients_are(std::uint64_t n) {
    return test::eventually([&] { return UI_COUNTERS.clientes_stream.load() == baseline_ + n; });
  }
  void publish(const char* name, std::string data) {
    server_.state().events.send(UiEvent{name, std::move(data)});
  }
  // Closes `client` and publishes until the server has noticed (its writes fail).
  void close_and_wait(test::RawClient& client, std::uint64_t left) {
    client.close();
    bool gone = test::eventually([&] {
      // The clients still open receive these "trace" events too, so callers read nothing more from
      // them afterwards.
      publish("trace", "{}");
      return UI_COUNTERS.clientes_stream.load() == baseline_ + left;
    });
    EXPECT_TRUE(gone);
  }

  test::UiServerFixture server_;
  std::uint64_t baseline_ = 0;
};

TEST_F(StreamTest, NothingBeforeTheFirstEventThenLiveEvents) {
  auto client = open_stream();
  ASSERT_TRUE(clients_are(1));
  // With no stored state there is no replay, so no byte arrives within 200 ms.
  EXPECT_FALSE(client->readable_within(std::chrono::milliseconds(200)));
  // Publishing from another thread and joining before reading means both events are already on the
  // bus, status first.
  std::thread publisher([this] {
    publish_status(server_.state(), "conectado", true);
    publish_pad(server_.state().events, R"({"b":1})");
  });
  publisher.join();
  const std::string want =
      sse("status", R"({"text":"conectado","online":true})") + sse("pad", R"({"b":1})");
  EXPECT_EQ(client->read_exactly(want.size()), want);
  close_and_wait(*client, 0);
}

TEST_F(StreamTest, LateClientGetsTheLastStateInOrderThenLiveEvents) {
  SharedState& s = server_.state();
  // The state is stored in the order status, info, devices, meta, but the replay below comes in
  // the order info, devices, meta, status.
  s.last_status->set(R"({"text":"en uso","online":true})");
  s.last_info->set(R"({"addr":"192.0.2.1:7575","usbipPort":3240})");
  s.last_devices->set(R"([{"name":"Mando"}])");
  {
    auto meta = lock_meta(s);
    **meta = std::string(R"({"name":"Mando","meta":"m","server":"s"})");
  }
  auto client = open_stream();
  const std::string replay = sse("info", R"({"addr":"192.0.2.1:7575","usbipPort":3240})") +
                             sse("devices", R"([{"name":"Mando"}])") +
                             sse("meta", R"({"name":"Mando","meta":"m","server":"s"})") +
                             sse("status", R"({"text":"en uso","online":true})");
  EXPECT_EQ(client->read_exactly(replay.size()), replay);
  // Waiting until the client is counted ensures it is subscribed before the live event is
  // published.
  ASSERT_TRUE(clients_are(1));
  publish("haptic", R"({"lt":1,"rt":2,"lm":3,"rm":4})");
  const std::string live = sse("haptic", R"({"lt":1,"rt":2,"lm":3,"rm":4})");
  EXPECT_EQ(client->read_exactly(live.size()), live);
  close_and_wait(*client, 0);
}

TEST_F(StreamTest, EveryClientGetsEveryEventAndIsCounted) {
  auto a = open_stream();
  auto b = open_stream();
  ASSERT_TRUE(clients_are(2));
  std::vector<std::thread> publishers;
  // Two threads publish 10 events each with an unknown interleaving, so each client counts frames
  // instead of comparing a sequence.
  for (int t = 0; t < 2; ++t)
    publishers.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) publish("latency", "{\"t\":" + std::to_string(t) + "}");
    });
  for (auto& p : publishers) p.join();
  // Every frame is 30 bytes, because t has one digit, so 20 frames are read as 600 bytes and
  // sliced at fixed width.
  const std::size_t one = sse("latency", R"({"t":0})").size();
  for (auto* c : {a.get(), b.get()}) {
    std::string got = c->read_exactly(20 * one);
    std::size_t zeros = 0, ones = 0;
    for (std::size_t i = 0; i + one <= got.size(); i += one) {
      std::string ev = got.substr(i, one);
      if (ev == sse("latency", R"({"t":0})")) ++zeros;
      if (ev == sse("latency", R"({"t":1})")) ++ones;
    }
    EXPECT_EQ(zeros, 10u);
    EXPECT_EQ(ones, 10u);
  }
  // The first close leaves one client counted, and the second leaves none.
  close_and_wait(*a, 1);
  close_and_wait(*b, 0);
}

TEST_F(StreamTest, LaggingClientSkipsTheOldestEventsWithoutNotice) {
  SharedState& s = server_.state();
  // Holding meta first stalls the new client's replay at the meta step.
  auto meta = lock_meta(s);
  **meta = std::string("{\"m\":1}");
  // The client subscribes, then waits for the meta lock while the bus runs far ahead of it.
  auto client = open_stream();
  ASSERT_TRUE(clients_are(1));
  for (int i = 0; i < 100; ++i) publish("pad", "{\"n\":" + std::to_string(i) + "}");
  // Releasing the lock lets the replay go on. Only the newest EVENT_BUS_CAPACITY of the 100 pads
  // are still on the bus for it, so with capacity C it gets n from 100-C to 99.
  meta.reset();

  std::string want = sse("meta", "{\"m\":1}");
  for (int i = 100 - static_cast<int>(EVENT_BUS_CAPACITY); i < 100; ++i)
    want += sse("pad", "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(client->read_exactly(want.size()), want);
  // Once the client has caught up, it receives a new live event normally.
  publish("pad", R"({"n":100})");
  EXPECT_EQ(client->read_exactly(sse("pad", R"({"n":100})").size()), sse("pad", R"({"n":100})"));
  close_and_wait(*client, 0);
}

TEST_F(StreamTest, AClientThatLeavesIsNoticedWithoutAnyEvent) {
  auto leaving = open_stream();
  auto staying = open_stream();
  ASSERT_TRUE(clients_are(2));
  // Bytes a client sends after its request neither end its stream nor reach anything.
  staying->send("x\r\n");
  leaving->close();
  // The bus stays quiet: the close alone gives the place back.
  EXPECT_TRUE(clients_are(1));
  publish("pad", R"({"n":1})");
  EXPECT_EQ(staying->read_exactly(sse("pad", R"({"n":1})").size()), sse("pad", R"({"n":1})"));
  staying->close();
  // Closing the last client brings the count back to the baseline.
  EXPECT_TRUE(clients_are(0));
}

}  // namespace
}  // namespace tarvellon
