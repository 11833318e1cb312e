// "/__err", "/__jsok", "/note" and "/__diag".
#include <gtest/gtest.h>

#include <string>

#include "host/log.hpp"
#include "ui/query.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

using test::json_reply;

const std::string kBeaconCors =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
const std::string kBeaconSame = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { PAGE_EVENTS.set(""); }
  void TearDown() override { PAGE_EVENTS.set(""); }
  test::UiServerFixture server_;
};

TEST_F(DiagnosticsTest, ErrorBeaconRecordsReportsAndCountsStartUps) {
  struct Case {
    std::string target;
    std::string events_after;
    std::uint64_t init_delta;
  } cases[] = {
      {"/__err", "", 0},
      {"/__err?init=1712", "", 1},
      {"/__err?err=Uncaught%20TypeError%3A%20x&f=app.js&l=12",
       "err=Uncaught%20TypeError%3A%20x&f=app.js&l=12\n", 0},
      {"/__err?csp=script-src?x",
       "err=Uncaught%20TypeError%3A%20x&f=app.js&l=12\ncsp=script-src?x\n", 0},
      {"/__err?", "err=Uncaught%20TypeError%3A%20x&f=app.js&l=12\ncsp=script-src?x\n\n", 0},
  };
  for (const auto& c : cases) {
    auto init = UI_COUNTERS.init.load();
    EXPECT_EQ(server_.get(c.target), kBeaconCors) << c.target;
    EXPECT_EQ(PAGE_EVENTS.get(), c.events_after) << c.target;
    EXPECT_EQ(UI_COUNTERS.init.load(), init + c.init_delta) << c.target;
  }
}

TEST_F(DiagnosticsTest, PageEventsKeepTheNewest4096BytesOnACharacterBoundary) {
  // 4094 bytes already kept; the next report moves the start into the middle of "é".
  PAGE_EVENTS.set("a\xC3\xA9" + std::string(4090, 'x') + "\n");
  ASSERT_EQ(PAGE_EVENTS.get().size(), 4094u);
  // Raw bytes (not escapes) reach the server as sent; "é" in the query stays two bytes.
  EXPECT_EQ(server_.get("/__err?e=1"), kBeaconCors);
  // 4094 + 4 = 4098: cutting 2 bytes would split "é", so the cut moves to its end.
  EXPECT_EQ(PAGE_EVENTS.get(), std::string(4090, 'x') + "\ne=1\n");

  for (int i = 0; i < 500; ++i) server_.get("/__err?report=" + std::to_string(i) + "\xC3\xB1");
  std::string events = PAGE_EVENTS.get();
  EXPECT_LE(events.size(), PAGE_EVENTS_MAX);
  EXPECT_GT(events.size(), PAGE_EVENTS_MAX - 20);
  EXPECT_TRUE(events.ends_with("report=499\xC3\xB1\n"));
  EXPECT_NE(static_cast<unsigned char>(events[0]) & 0xC0, 0x80);  // starts on a character
}

TEST_F(DiagnosticsTest, StartBeaconCountsWindowAndPageStarts) {
  struct Case {
    std::string target;
    std::uint64_t init, page;
  } cases[] = {
      {"/__jsok?page&1712", 0, 1},
      {"/__jsok?init", 1, 0},
      {"/__jsokinit", 1, 0},
      {"/__jsok", 0, 1},
  };
  for (const auto& c : cases) {
    auto init = UI_COUNTERS.init.load();
    auto page = UI_COUNTERS.page.load();
    EXPECT_EQ(server_.get(c.target), kBeaconSame);
    EXPECT_EQ(UI_COUNTERS.init.load(), init + c.init) << c.target;
    EXPECT_EQ(UI_COUNTERS.page.load(), page + c.page) << c.target;
  }
}

TEST_F(DiagnosticsTest, NoteIsLoggedDecodedCleanedAndCut) {
  struct Case {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/note", "nota: "},
      {"/note?t=hola+mundo%21", "nota: hola mundo!"},
      {"/note?t=" + std::string(200, 'a') + "%0A%0D" + std::string(200, 'b'),
       "nota: " + std::string(200, 'a') + std::string(100, 'b')},
      {"/note?t=%C3%A9%FF%zz", "nota: \xC3\xA9\xEF\xBF\xBD%zz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_.get(c.target), json_reply(R"({"ok":true})"));
    std::string last = recent_log().back();
    ASSERT_GE(last.size(), 14u);
    EXPECT_EQ(last.substr(14), c.logged) << c.target;  // after "HH:MM:SS.mmmZ "
  }
}

TEST_F(DiagnosticsTest, ReportHoldsCountersEventsAndTheRecentLog) {
  server_.get("/__err?err=uno");
  app_log("una línea del puente");
  std::string events = PAGE_EVENTS.get();
  std::string log;
  auto lines = recent_log();
  for (std::size_t i = 0; i < lines.size(); ++i) log += (i ? "\n" : "") + lines[i];
  std::string body = "init=" + std::to_string(UI_COUNTERS.init.load()) +
                     " page=" + std::to_string(UI_COUNTERS.page.load()) +
                     " appjs_pedido=" + std::to_string(UI_COUNTERS.appjs_pedido.load()) +
                     " clientes_stream=" + std::to_string(UI_COUNTERS.clientes_stream.load()) +
                     "\n--- eventos ---\nerr=uno\n--- puente ---\n" + log + "\n";
  EXPECT_EQ(events, "err=uno\n");
  EXPECT_EQ(server_.get("/__diag"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(DiagnosticsTest, ReportWithoutEventsPutsTheSectionsOnConsecutiveLines) {
  std::string reply = server_.get("/__diag");
  EXPECT_NE(reply.find("\n--- eventos ---\n--- puente ---\n"), std::string::npos) << reply;
}

}  // namespace
}  // namespace tarvellon
