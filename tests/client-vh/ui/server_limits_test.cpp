// What the interface server takes on: whole request heads up to their limit, a deadline for the
// head, and caps on connections and event-stream clients.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/config.hpp"
#include "host/pairing.hpp"
#include "ui/routes.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using test::json_reply;

const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

// Sends `pieces` as separate segments (a pause between them) without closing the sending side,
// so the server must find the head's end itself; returns the reply up to the server's close.
std::string send_in_pieces(std::uint16_t port, const std::vector<std::string>& pieces) {
  test::RawClient c(port);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(30ms);
    c.send(pieces[i]);
  }
  std::string reply = c.read_all();
  EXPECT_TRUE(c.closed_by_server()) << pieces.front();
  return reply;
}

TEST(UiServerHead, IsReadToItsBlankLineWithinTheLimit) {
  test::UiServerFixture server;
  const std::string p = std::to_string(server.port());
  const std::string cookie = "Cookie: sesion=" + std::string(3 * 1024, 'c') + "\r\n";
  const std::string own_headers = "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p +
                                  "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string want_reply;
    std::optional<std::string> want_code;  // the pairing code the request leaves behind
  } cases[] = {
      {"a browser carrying 3 KiB of cookies",
       {"GET /__pair?code=123456 HTTP/1.1\r\n" + own_headers + cookie + "\r\n"},
       json_reply(R"({"ok":true})"),
       "123456"},
      {"a foreign Origin after the cookies is still seen",
       {"GET /__pair?code=123456 HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + cookie +
        "Origin: https://evil.example\r\n\r\n"},
       kForbidden,
       std::nullopt},
      {"a head that arrives in pieces is read whole",
       {"GET /__pair?code=12", "3456 HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", "\r\n"},
       json_reply(R"({"ok":true})"),
       "123456"},
      {"a head ended by bare line feeds",
       {"GET /__pair?code=654321 HTTP/1.0\nHost: localhost\n\n"},
       json_reply(R"({"ok":true})"),
       "654321"},
      {"a head that does not end within the limit is refused unread",
       {"GET /__pair?code=123456 HTTP/1.1\r\n" + own_headers +
        "Cookie: " + std::string(REQUEST_HEAD_MAX, 'c') + "\r\n\r\n"},
       kForbidden,
       std::nullopt},
  };
  for (const auto& c : cases) {
    server.state().pairing_code->set(std::nullopt);
    EXPECT_EQ(send_in_pieces(server.port(), c.pieces), c.want_reply) << c.what;
    EXPECT_EQ(take_pairing_code(server.state()), c.want_code) << c.what;
  }
}

TEST(UiServerHead, ConnectionsWithoutAWholeHeadAreClosedUnansweredAtTheDeadline) {
  UiLimits limits;
  limits.head_timeout = 300ms;
  test::UiServerFixture server(test::UiServerFixture::with_fixture_pages(), limits);
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      {"nothing at all", ""},
      {"a request line only", "GET / HTTP/1.1\r\n"},
      {"headers without their blank line", "GET /__activate HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  // All held at once, none closed from this side: each ends by the server's hand, with no page.
  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<test::RawClient>(server.port()));
    clients.back()->send(c.sent);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->read_all(), "") << cases[i].what;
    EXPECT_TRUE(clients[i]->closed_by_server()) << cases[i].what;
  }
  // A peer that closes at once still sent an empty request and gets the page.
  test::RawClient closing(server.port());
  closing.shutdown_write();
  EXPECT_TRUE(closing.read_all().ends_with(test::fixture_page(server.port())));
}

// A stream client as the page opens it; true once the stream's head arrived.
bool open_stream(test::RawClient& c) {
  c.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return c.read_exactly(ui_routes::REPLY_STREAM_HEAD.size()) == ui_routes::REPLY_STREAM_HEAD;
}

// Whether a complete request on a new connection is closed without any reply.
bool refused(std::uint16_t port, std::string_view request) {
  test::RawClient c(port);
  c.send(request);
  return c.read_all().empty() && c.closed_by_server();
}

TEST(UiServerCaps, ClientsAboveACapAreClosedAtOnceAndPlacesComeBack) {
  UiLimits limits;
  limits.max_connections = 3;
  limits.max_streams = 2;
  test::UiServerFixture server(test::UiServerFixture::with_fixture_pages(), limits);
  const auto streams_before = UI_COUNTERS.clientes_stream.load();
  const std::string stream_request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string activate = "GET /__activate HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  auto first = std::make_unique<test::RawClient>(server.port());
  test::RawClient second(server.port());
  ASSERT_TRUE(open_stream(*first));
  ASSERT_TRUE(open_stream(second));
  EXPECT_TRUE(refused(server.port(), stream_request));  // third stream
  EXPECT_EQ(server.request(activate), json_reply(R"({"ok":true})"));

  // Two streams and one idle connection fill every place: even a complete request is refused.
  test::RawClient idle(server.port());
  EXPECT_TRUE(test::eventually([&] { return refused(server.port(), activate); }));

  // A stream that left is noticed when it closes, with no event on the bus; its places come
  // back.
  first.reset();
  idle.close();
  EXPECT_TRUE(test::eventually([&] {
    test::RawClient again(server.port());
    return open_stream(again);
  }));
  EXPECT_EQ(server.request(activate), json_reply(R"({"ok":true})"));

  // Every stream ends before the server goes, each as its client leaves.
  second.close();
  EXPECT_TRUE(
      test::eventually([&] { return UI_COUNTERS.clientes_stream.load() == streams_before; }));
}

}  // namespace
}  // namespace tarvellon
