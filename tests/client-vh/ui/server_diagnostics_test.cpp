// "/__err", "/__jsok", "/note" and "/__diag".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "host/log.hpp"
#include "ui/query.hpp"
#include "ui/routes.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

using test::json_reply;

const std::string kBeaconCors =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
const std::string kBeaconSame = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PAGE_EVENTS.set("");
    ui_routes::flush_note_log();  // notes of earlier tests leave the allowance whole
  }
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
      // The controls that reorder text on screen go too: U+202A..U+202E, U+2066..U+2069. Their
      // neighbours U+2029, U+202F, U+2065 (unassigned) and U+206A stay.
      {"/note?t=a%E2%80%AAb%E2%80%ABc%E2%80%ACd%E2%80%ADe%E2%80%AEf%E2%81%A6g%E2%81%A7h%E2%81%A8"
       "i%E2%81%A9j%E2%80%A9%E2%80%AF%E2%81%A5%E2%81%AA",
       "nota: abcdefghij\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_.get(c.target), json_reply(R"({"ok":true})"));
    std::string last = recent_log().back();
    ASSERT_GE(last.size(), 14u);
    EXPECT_EQ(last.substr(14), c.logged) << c.target;  // after "HH:MM:SS.mmmZ "
  }
}

// A page (or anything else on the interface port) posting notes in a loop fills the log no
// faster than the allowance: the notes past it are counted, not written.
TEST_F(DiagnosticsTest, AFloodOfNotesIsHeldBackAndCounted) {
  constexpr int NOTES = 30;
  app_log("prueba: notas");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < NOTES; ++i)
    EXPECT_EQ(server_.get("/note?t=n" + std::to_string(i)), json_reply(R"({"ok":true})"));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ui_routes::flush_note_log();

  auto lines = recent_log();
  auto mark = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return l.ends_with("prueba: notas"); });
  ASSERT_NE(mark, lines.rend());
  std::size_t shown = 0;
  std::size_t held = 0;
  std::string last;
  for (auto it = mark.base(); it != lines.end(); ++it) {
    const std::string text = it->substr(14);  // after "HH:MM:SS.mmmZ "
    const auto more = text.find(" (");
    if (more == std::string::npos) {
      EXPECT_TRUE(text.starts_with("nota: n")) << text;
      ++shown;
    } else {
      ASSERT_TRUE(text.ends_with(" more)")) << text;
      held += std::stoul(text.substr(more + 2));
    }
    last = text;
  }
  // Every note is written or counted, and a second passed for each allowance written whole.
  EXPECT_EQ(shown + held, static_cast<std::size_t>(NOTES));
  EXPECT_LE(shown, PEER_LOG_BURST * static_cast<std::size_t>(seconds.count() + 1));
  // The newest note is the last line, written or naming the count held back with it.
  EXPECT_TRUE(last == "nota: n29" || last.starts_with("nota: n29 (")) << last;
}

// The count of notes held back is written once their window has passed, though no note follows.
TEST_F(DiagnosticsTest, HeldBackNotesAreCountedWithoutALaterNote) {
  constexpr std::size_t NOTES = 10;
  app_log("prueba: ráfaga de notas");
  for (std::size_t i = 0; i < NOTES; ++i)
    EXPECT_EQ(server_.get("/note?t=r" + std::to_string(i)), json_reply(R"({"ok":true})"));
  // Each note written or counted; on a slow machine the burst may span more than one window.
  const auto accounted = [] {
    const auto lines = recent_log();
    auto mark = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.ends_with("prueba: ráfaga de notas");
    });
    std::size_t n = 0;
    for (auto it = mark.base(); mark != lines.rend() && it != lines.end(); ++it) {
      const std::string text = it->substr(14);  // after "HH:MM:SS.mmmZ "
      if (!text.starts_with("nota: r")) continue;
      const auto more = text.find(" (");
      n += more == std::string::npos ? 1 : std::stoul(text.substr(more + 2));
    }
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return accounted() == NOTES; })) << accounted();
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
