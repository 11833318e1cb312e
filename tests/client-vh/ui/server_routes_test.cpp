// Whole replies of the interface server over real sockets, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/config.hpp"
#include "host/log.hpp"
#include "host/pairing.hpp"
#include "link_store/link_store.hpp"
#include "runtime/offers.hpp"
#include "ui/routes.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

using test::json_reply;

// No site may show the page or its script in a frame.
const std::string kNoFraming =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

// Builds the whole reply expected for the page: the HTML type, the two no-framing headers, and a
// Content-Length taken from the fixture page for this port, so the expected bytes differ with each
// test server's port.
std::string page_reply(std::uint16_t port) {
  std::string body = test::fixture_page(port);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n" + kNoFraming +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The 204 form that "/__err" answers with, open to any origin.
const std::string kBeaconCors =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
// The 204 form that "/__jsok" answers with, carrying no CORS header.
const std::string kBeaconSame = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
// The refusal form: a bare 403 with no body, so a refused route shows nothing of its work.
const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

// Each test gets its own server; SetUp empties PAGE_EVENTS so a test that expects "err=boom\n"
// sees only its own reports.
class UiServerTest : public ::testing::Test {
 protected:
  void SetUp() override { PAGE_EVENTS.set(""); }
  // Path of config.ini in the fixture's data folder; tests remove it first, so whether it exists
  // afterwards shows whether a request saved.
  std::string config_file() const { return server_.data().file("Tarvellon/config.ini"); }
  test::UiServerFixture server_;
};

// Each target either matches a route or falls back to the page, and each route sets its own match:
// "/app.jsx" still gets the script and "/configuracion" the config, while "/__peersx",
// "/__activate?x", "/stream?x" and "/__bg?v=1" get the page. Case matters too, as "/APP.JS" shows.
TEST_F(UiServerTest, ReplyFormsAndTableEdgeCases) {
  const std::uint16_t port = server_.port();
  const std::string page = page_reply(port);
  const std::string p = std::to_string(port);
  // The expected script body holds the server's own port, so its Content-Length is worked out per
  // run.
  const std::string script_body = "B='http://127.0.0.1:" + p + "'\nP";
  const std::string script =
      "HTTP/1.1 200 OK\r\nContent-Type: application/javascript; charset=utf-8\r\n" + kNoFraming +
      "Content-Length: " + std::to_string(script_body.size()) + "\r\nConnection: close\r\n\r\n" +
      script_body;
  // The fixture picture is 8 bytes (two marker bytes, "jpeg", two marker bytes) and is served with
  // a cache lifetime of 86400 seconds, one day.
  const std::string picture =
      "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: max-age=86400\r\n"
      "Content-Length: 8\r\nConnection: close\r\n\r\n\xFF\xD8jpeg\xFF\xD9";
  // The fixture data folder starts with no pinned servers, so the list is empty.
  const std::string empty_peers = json_reply(R"({"peers":[]})");
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", page},
      {"GET\r\n\r\n", page},                     // method only
      {"GET\r\nHost: localhost\r\n\r\n", page},  // header name as target
      {"GET /nada HTTP/1.1\r\n\r\n", page},
      {"GET /ab HTTP/1.1\r\n\r\n", page},  // shorter than five bytes
      {"GET /__activate?x HTTP/1.1\r\n\r\n", page},
      {"GET /__diag/ HTTP/1.1\r\n\r\n", page},
      {"GET /stream?x HTTP/1.1\r\n\r\n", page},
      {"GET /__bg?v=1 HTTP/1.1\r\n\r\n", page},
      {"GET /__peersx HTTP/1.1\r\n\r\n", page},
      {"GET /APP.JS HTTP/1.1\r\n\r\n", page},
      {"GET /app.js HTTP/1.1\r\n\r\n", script},
      {"GET /app.jsx HTTP/1.1\r\n\r\n", script},
      {"GET /__bg HTTP/1.1\r\n\r\n", picture},
      {"OPTIONS /__activate HTTP/1.1\r\n\r\n", json_reply(R"({"ok":true})")},
      {"GET /__peers HTTP/1.1\r\n\r\n", empty_peers},
      {"GET /__peers?x=1 HTTP/1.1\r\n\r\n", empty_peers},
      {"GET /__peers/forget?id=ab HTTP/1.1\r\n\r\n", json_reply(R"({"ok":true})")},
      {"GET /__err HTTP/1.1\r\n\r\n", kBeaconCors},
      {"GET /__jsok?page&5 HTTP/1.1\r\n\r\n", kBeaconSame},
      {"GET /note HTTP/1.1\r\n\r\n", json_reply(R"({"ok":true})")},
      {"HEAD /config?x HTTP/1.1\r\n\r\n", json_reply(config_json(UserConfig{}))},
      {"GET /configuracion HTTP/1.1\r\n\r\n", json_reply(config_json(UserConfig{}))},
      {"GET /uistate?s=x HTTP/1.1\r\n\r\n", json_reply(R"({"ok":false})")},
      {"GET /select?vid=1 HTTP/1.1\r\n\r\n",
       json_reply(R"({"ok":false,"error":"vid/pid no válidos"})")},
      {"GET /haptics HTTP/1.1\r\n\r\n",
       json_reply(R"({"available":false,"reason":"sin mando adjunto"})")},
      {"GET /vibrate?motor=lm HTTP/1.1\r\n\r\n",
       json_reply(R"({"ok":false,"error":"sin salida háptica"})")},
      {"GET /rumble?lt=9 HTTP/1.1\r\n\r\n",
       json_reply(R"({"ok":false,"error":"sin mando adjunto"})")},
      {"GET /__pair?code=1 HTTP/1.1\r\n\r\n", json_reply(R"({"ok":false,"error":"6 dígitos"})")},
  };
  // Each case is sent on a fresh connection, and a failure prints the raw request.
  for (const auto& c : cases) EXPECT_EQ(server_.request(c.request), c.want) << c.request;
}

// Closing the sending side before writing anything counts as an empty request, which gets the page
// like any target without a route.
TEST_F(UiServerTest, EmptyRequestGetsThePage) {
  test::RawClient c(server_.port());
  c.shutdown_write();
  EXPECT_EQ(c.read_all(), page_reply(server_.port()));
}

// After its one reply the server closes the connection, so a second request on it reads back
// nothing.
TEST_F(UiServerTest, OnlyOneRequestIsAnsweredPerConnection) {
  test::RawClient c(server_.port());
  c.send("GET /__activate HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_all(), json_reply(R"({"ok":true})"));
  c.send("GET /__activate HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_all(), "");
}

// Each case sends a settings change and a pairing code with the same headers. Served senders must
// leave both effects behind; refused ones get the 403 form and leave no config file and no code.
// An Origin of "null", an Origin on another port, or browser metadata marking the request as
// cross-site without one of our Origins is enough to refuse.
TEST_F(UiServerTest, RefusesOtherSendersAndChangesNothing) {
  const std::string p = std::to_string(server_.port());
  struct Case {
    std::string headers;
    bool served;
  } cases[] = {
      {"", true},
      {"Host: localhost\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: zp://localhost\r\n", true},
      {"Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", true},
      {"Host: evil.example:" + p + "\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: https://evil.example\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", false},
      {"Origin: http://127.0.0.1:1\r\n", false},
      // Another site's <img>, no-cors fetch or form: the browser marks it and sends no Origin.
      {"Host: 127.0.0.1:" + p +
           "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
           "Sec-Fetch-Dest: image\r\n",
       false},
      {"Host: 127.0.0.1:" + p +
           "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
           "Sec-Fetch-Dest: document\r\n",
       false},
      // Our web view's page at zp://localhost.
      {"Host: 127.0.0.1:" + p +
           "\r\nOrigin: zp://localhost\r\nSec-Fetch-Site: cross-site\r\n"
           "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
       true},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n",
       true},
  };
  // Clearing the file and the code on each pass keeps one case's effects from being credited to
  // the next case.
  for (const auto& c : cases) {
    std::filesystem::remove(config_file());
    server_.state().pairing_code->set(std::nullopt);
    // The reply to the settings change is checked only for refused senders; for served ones its
    // effect is read back through load_config.
    std::string set =
        server_.request("GET /config/set?key=language&value=en HTTP/1.1\r\n" + c.headers + "\r\n");
    std::string pair = server_.request("GET /__pair?code=123456 HTTP/1.1\r\n" + c.headers + "\r\n");
    if (c.served) {
      EXPECT_EQ(pair, json_reply(R"({"ok":true})")) << c.headers;
      EXPECT_EQ(load_config().language, "en") << c.headers;
      EXPECT_EQ(take_pairing_code(server_.state()), "123456") << c.headers;
    } else {
      EXPECT_EQ(set, kForbidden) << c.headers;
      EXPECT_EQ(pair, kForbidden) << c.headers;
      EXPECT_FALSE(std::filesystem::exists(config_file())) << c.headers;
      EXPECT_EQ(take_pairing_code(server_.state()), std::nullopt) << c.headers;
    }
  }
}

// Every route that changes state refuses another site's image load with the 403 form and runs
// nothing; the beacons our own web view loads as images from zp://localhost still answer.
TEST_F(UiServerTest, CrossSiteImagesReachNoStateChangingRoute) {
  // Everything after the target: our own Host, plus the metadata a browser attaches to an image
  // that another site loads.
  const std::string image_from_elsewhere =
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
      "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n";
  // Subscribing before the requests means any event they published would still be waiting at
  // try_recv below.
  auto page = server_.state().events.subscribe();
  // The reconnect counter and the log are snapshotted so that any change made by a refused route
  // shows up.
  const auto seq = RECONNECT_SEQ.load();
  const auto log_before = recent_log();
  for (const char* target :
       {"/config/set?key=encryption&value=0", "/select?vid=1234&pid=5678", "/__pair?code=123456",
        "/note?t=ajena", "/__peers/forget?id=ab", "/rumble?lt=100&rt=100&lm=100&rm=100",
        "/vibrate?motor=lm&pattern=fuerte", "/haptics", "/uistate?s=x", "/__activate"}) {
    // Every target, reads such as "/haptics" included, gets the same 403 form.
    EXPECT_EQ(server_.request(std::string("GET ") + target + image_from_elsewhere), kForbidden)
        << target;
  }
  // Nothing was saved, paired, published, logged or reconnected by any of the refused requests.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_FALSE(std::filesystem::exists(server_.data().file("Tarvellon/link.bin")));
  EXPECT_EQ(RECONNECT_SEQ.load(), seq);
  EXPECT_EQ(take_pairing_code(server_.state()), std::nullopt);
  EXPECT_EQ(page.try_recv().status, async::BroadcastStatus::empty);
  EXPECT_EQ(recent_log(), log_before);

  // The beacons stay open to cross-site images: only "/__err?init" adds to init, since
  // "/__jsok?page" counts a page start, and "err=boom" is the one report kept.
  const auto inits = UI_COUNTERS.init.load();
  EXPECT_EQ(server_.request("GET /__err?init=12" + image_from_elsewhere), kBeaconCors);
  EXPECT_EQ(server_.request("GET /__err?err=boom" + image_from_elsewhere), kBeaconCors);
  EXPECT_EQ(server_.request("GET /__jsok?page&1" + image_from_elsewhere), kBeaconSame);
  EXPECT_EQ(UI_COUNTERS.init.load(), inits + 1);
  EXPECT_EQ(PAGE_EVENTS.get(), "err=boom\n");
}

// Another site's page may not hold one of the few stream places: what a browser marks as coming
// from another site (a sibling port on 127.0.0.1 included) needs one of our Origins, as for the
// routes that change state.
TEST_F(UiServerTest, EventStreamRefusesOtherSitesLikeTheStateChangingRoutes) {
  // Each case opens a stream with our own Host plus the case's metadata; only requests carrying
  // one of our Origins, or not marked as coming from another site, get a stream.
  const std::string p = std::to_string(server_.port());
  struct Case {
    const char* what;
    std::string headers;
    bool served;
  } cases[] = {
      {"image from another site",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
       "Sec-Fetch-Dest: image\r\n",
       false},
      {"no-cors fetch from another site",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n", false},
      {"frame on another site",
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
       false},
      {"frame on a sibling port",
       "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
       false},
      {"image on a sibling port",
       "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", false},
      {"event source on a sibling port",
       "Origin: http://127.0.0.1:1\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\n",
       false},
      {"our web view at zp://localhost",
       "Origin: zp://localhost\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n"
       "Sec-Fetch-Dest: empty\r\n",
       true},
      {"our page at localhost",
       "Origin: http://localhost:" + p +
           "\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\n",
       true},
      {"our page at 127.0.0.1",
       "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", true},
      {"an address the user typed", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", true},
      {"no metadata (curl, our tools)", "", true},
  };
  // The count before any case, compared at the end once every served stream has gone.
  const auto streams_before = UI_COUNTERS.clientes_stream.load();
  for (const auto& c : cases) {
    // Per-case snapshot: a refused stream must leave the live stream count as it was.
    const auto streams = UI_COUNTERS.clientes_stream.load();
    test::RawClient client(server_.port());
    client.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + c.headers + "\r\n");
    if (c.served) {
      EXPECT_EQ(client.read_exactly(ui_routes::REPLY_STREAM_HEAD.size()),
                ui_routes::REPLY_STREAM_HEAD)
          << c.what;
      // The client leaves: its stream ends at once and the server closes the connection,
      // awaited here so that the end of the test finds no stream still starting.
      client.shutdown_write();
      (void)client.read_all();
      EXPECT_TRUE(client.closed_by_server()) << c.what;
    } else {
      // A refused stream gets the 403 form and is closed by the server, without ever being
      // counted.
      EXPECT_EQ(client.read_all(), kForbidden) << c.what;
      EXPECT_TRUE(client.closed_by_server()) << c.what;
      EXPECT_EQ(UI_COUNTERS.clientes_stream.load(), streams) << c.what;
    }
  }
  // The served streams end once their clients have left.
  EXPECT_TRUE(test::eventually([&] {
    // On each try a status event is also published on the bus before the counter is compared with
    // its starting value.
    server_.state().events.send(UiEvent{"status", "{}"});
    return UI_COUNTERS.clientes_stream.load() == streams_before;
  }));
}

// With a folder where link.bin should be, both routes still answer. Forgetting writes a regular
// link.bin, and the folder, contents included, ends up at link.bin.unreadable.
TEST_F(UiServerTest, PeersAnswerWhenLinkBinIsAFolder) {
  const std::string bin = server_.data().file("Tarvellon/link.bin");
  std::filesystem::create_directories(bin + "/dentro");
  EXPECT_EQ(server_.get("/__peers"), json_reply(R"({"peers":[]})"));
  EXPECT_EQ(server_.get("/__peers/forget?id=ab"), json_reply(R"({"ok":true})"));
  EXPECT_TRUE(std::filesystem::is_regular_file(bin));
  EXPECT_TRUE(std::filesystem::is_directory(bin + ".unreadable/dentro"));
}

// The reply always carries the settings as they stand after the request, and only accepted changes
// are saved. When a key is repeated the first one counts, key names are case-sensitive but
// percent-decoded, and a value holding a line feed, carriage return, NUL or nothing at all is
// refused.
TEST_F(UiServerTest, ConfigSetAppliesSavesAndAnswersWithTheNewSettings) {
  struct Case {
    std::string request;
    bool ok;
    bool saved;
    std::function<void(UserConfig&)> change;
  } cases[] = {
      {"GET /config/set?key=language&value=en HTTP/1.1\r\n\r\n", true, true,
       [](UserConfig& c) { c.language = "en"; }},
      {"POST /config/set?key=accent&value=00ff00 HTTP/1.1\r\n\r\n", true, true,
       [](UserConfig& c) { c.accent = "00ff00"; }},
      {"GET /config/set?value=fr&key=language&key=accent HTTP/1.1\r\n\r\n", true, true,
       [](UserConfig& c) { c.language = "fr"; }},  // the first key counts
      {"GET /config/set?key=language&value= HTTP/1.1\r\n\r\n", false, false, [](UserConfig&) {}},
      {"GET /config/set?key=colour&value=red HTTP/1.1\r\n\r\n", false, false, [](UserConfig&) {}},
      {"GET /config/set?Key=language&value=en HTTP/1.1\r\n\r\n", false, false, [](UserConfig&) {}},
      {"GET /config/set?key=close%5Fto%5Ftray&value=0 HTTP/1.1\r\n\r\n", true, true,
       [](UserConfig& c) { c.close_to_tray = false; }},
      // A value that would add a line of its own to config.ini.
      {"GET /config/set?key=language&value=es%0Aserver%3D6.6.6.6%3A7575 HTTP/1.1\r\n\r\n", false,
       false, [](UserConfig&) {}},
      {"GET /config/set?key=server&value=6.6.6.6%3A7575%0D HTTP/1.1\r\n\r\n", false, false,
       [](UserConfig&) {}},
      {"GET /config/set?key=accent&value=00%00ff HTTP/1.1\r\n\r\n", false, false,
       [](UserConfig&) {}},
  };
  // Defaults plus the case's change give both the expected reply and what load_config must read
  // back; for refused cases that is the defaults, since no file exists.
  for (const auto& c : cases) {
    std::filesystem::remove(config_file());
    UserConfig want;
    c.change(want);
    EXPECT_EQ(server_.request(c.request),
              json_reply(std::string("{\"ok\":") + (c.ok ? "true" : "false") +
                         ",\"config\":" + config_json(want) + "}"))
        << c.request;
    EXPECT_EQ(std::filesystem::exists(config_file()), c.saved) << c.request;
    EXPECT_EQ(load_config(), want) << c.request;
  }
}

TEST_F(UiServerTest, ConfigSetServerSwitchesTheCurrentServer) {
  CURRENT_SERVER.set("192.0.2.1:7575");
  const std::uint32_t seq = RECONNECT_SEQ.load();

  std::string reply =
      server_.request("GET /config/set?key=server&value=%20192.0.2.7%3A7575 HTTP/1.1\r\n\r\n");
  // Only the start of the reply is checked, since the server list goes on past the new entry.
  EXPECT_NE(
      reply.find(R"({"ok":true,"config":{"server":"192.0.2.7:7575","servers":["192.0.2.7:7575",)"),
      std::string::npos)
      << reply;
  EXPECT_EQ(CURRENT_SERVER.get(), "192.0.2.7:7575");
  EXPECT_EQ(RECONNECT_SEQ.load(), seq + 1);
  EXPECT_EQ(load_config().server, "192.0.2.7:7575");

  // An empty value is accepted, changes nothing and asks for no reconnect.
  reply = server_.request("GET /config/set?key=server&value= HTTP/1.1\r\n\r\n");
  EXPECT_NE(reply.find(R"({"ok":true,"config":{"server":"192.0.2.7:7575")"), std::string::npos);
  EXPECT_EQ(CURRENT_SERVER.get(), "192.0.2.7:7575");
  EXPECT_EQ(RECONNECT_SEQ.load(), seq + 1);
}

// The start-up hook runs only for its own key, once with true, and not for a language change. vid
// and pid are up to four hex digits in either case, with "689" read as 0x0689; a missing pid, a
// "0x" prefix or a fifth digit is refused.
TEST(UiServerHooks, StartWithWindowsAndDeviceChoiceReachTheirOwners) {
  std::vector<bool> autostart;
  UiHooks hooks = test::UiServerFixture::with_fixture_pages();
  hooks.set_start_with_windows = [&](bool on) { autostart.push_back(on); };
  test::UiServerFixture server(std::move(hooks));

  std::string reply =
      server.request("GET /config/set?key=start_with_windows&value=1 HTTP/1.1\r\n\r\n");
  EXPECT_NE(reply.find(R"("startWithWindows":true)"), std::string::npos) << reply;
  EXPECT_EQ(autostart, std::vector<bool>{true});
  server.request("GET /config/set?key=language&value=en HTTP/1.1\r\n\r\n");
  EXPECT_EQ(autostart.size(), 1u);

  struct Case {
    std::string target;
    std::string body;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> chosen;
  } cases[] = {
      {"/select?vid=3285&pid=689", R"({"ok":true})",
       std::pair<std::uint16_t, std::uint16_t>{0x3285, 0x0689}},
      {"/select?vid=045E&pid=02ea", R"({"ok":true})",
       std::pair<std::uint16_t, std::uint16_t>{0x045e, 0x02ea}},
      {"/select?vid=3285", R"({"ok":false,"error":"vid/pid no válidos"})", std::nullopt},
      {"/select?vid=0x3285&pid=1", R"({"ok":false,"error":"vid/pid no válidos"})", std::nullopt},
      {"/select?vid=13285&pid=1", R"({"ok":false,"error":"vid/pid no válidos"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const DevicePair before = selected_device();
    const std::uint32_t seq = RECONNECT_SEQ.load();
    EXPECT_EQ(server.get(c.target), json_reply(c.body)) << c.target;
    // A refused choice must leave the selection as it was before the request.
    const DevicePair want = c.chosen ? DevicePair{c.chosen->first, c.chosen->second} : before;
    EXPECT_EQ(selected_device(), want) << c.target;
    // A new choice makes the running session reconnect; a refused one changes nothing.
    EXPECT_EQ(RECONNECT_SEQ.load(), seq + (c.chosen && !(want == before) ? 1u : 0u)) << c.target;
  }
  // After this direct call, the last log line must still be the route's choice of 045e:02ea, so
  // the call adds no line after it; a line for 3285:0689 must also be in the log.
  select_device(0x3285, 0x0689);
  auto log = recent_log();
  ASSERT_FALSE(log.empty());
  std::string want_tail = "interfaz: seleccionado el dispositivo 045e:02ea";
  bool found = false;
  for (const auto& line : log)
    if (line.ends_with("interfaz: seleccionado el dispositivo 3285:0689")) found = true;
  EXPECT_TRUE(found);
  EXPECT_TRUE(log.back().ends_with(want_tail)) << log.back();
}

// The record reaches the receiver decoded, with the line feed dropped, and cut to 512 characters:
// "vibration.motor=lm;" takes 19 of them, which leaves 493 of the 600 'r's.
TEST_F(UiServerTest, UiStateHandsTheRecordToTheRunningAttachment) {
  auto [tx, rx] = async::Channel<ActionCommand>::make();
  server_.state().command_tx->set(tx);

  std::string record = std::string(600, 'r');
  EXPECT_EQ(server_.get("/uistate?s=vibration.motor%3Dlm%3B%0A" + record),
            json_reply(R"({"ok":true})"));
  std::optional<ActionCommand> got;
  ASSERT_EQ(rx.try_recv(got), async::TryRecv::item);
  auto* page = std::get_if<ActionCommand::FromPage>(&got->source);
  ASSERT_NE(page, nullptr);
  // Decoded, without the line feed, cut to 512 characters.
  EXPECT_EQ(page->text, "vibration.motor=lm;" + std::string(512 - 19, 'r'));

  { auto gone = std::move(rx); }
  // Once the receiver is gone, or no sender is set, the route answers ok false.
  EXPECT_EQ(server_.get("/uistate?s=x"), json_reply(R"({"ok":false})"));
  server_.state().command_tx->set(std::nullopt);
  EXPECT_EQ(server_.get("/uistate?s=x"), json_reply(R"({"ok":false})"));
}

// Non-digits are dropped and exactly six digits must remain: "12-34-56" gives "123456". Percent
// escapes are not decoded here, so "%31%32%33" keeps the digits 3,1,3,2,3,3. A stored code
// publishes a pairing event with needed false; a refused code publishes none.
TEST_F(UiServerTest, PairStoresSixDigitsAndClearsThePairingRow) {
  auto page = server_.state().events.subscribe();
  struct Case {
    std::string code;
    std::optional<std::string> stored;
  } cases[] = {
      {"123456", "123456"},    {"12-34-56", "123456"},    {"%31%32%33", "313233"},
      {"12345", std::nullopt}, {"1234567", std::nullopt}, {"12345a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    server_.state().pairing_code->set(std::nullopt);
    std::string reply = server_.get("/__pair?code=" + c.code);
    EXPECT_EQ(take_pairing_code(server_.state()), c.stored) << c.code;
    auto event = page.try_recv();
    if (c.stored) {
      EXPECT_EQ(reply, json_reply(R"({"ok":true})"));
      ASSERT_EQ(event.status, async::BroadcastStatus::item) << c.code;
      EXPECT_STREQ(event.item->name, "pairing");
      EXPECT_EQ(event.item->data, R"({"needed":false})");
    } else {
      EXPECT_EQ(reply, json_reply(R"({"ok":false,"error":"6 dígitos"})")) << c.code;
      EXPECT_EQ(event.status, async::BroadcastStatus::empty) << c.code;
    }
  }
}

// Ids are listed in byte order, so "A1" (an uppercase letter) comes before "a1". Labels are
// JSON-escaped, with the quotes escaped and the UTF-8 left as it is.
TEST_F(UiServerTest, PeersListsThePinnedServersInIdOrder) {
  LinkStore store;
  store.peers["b2"] = PinnedPeer{std::string(64, 'a'), "casa"};
  store.peers["A1"] = PinnedPeer{std::string(64, 'b'), "192.0.2.5"};
  store.peers["a1"] = PinnedPeer{std::string(64, 'c'), "m\xC3\xB3vil \"1\""};
  server_.state().link_store->set(store);
  EXPECT_EQ(
      server_.get("/__peers"),
      json_reply(
          R"({"peers":[{"id":"A1","label":"192.0.2.5"},{"id":"a1","label":"móvil \"1\""},{"id":"b2","label":"casa"}]})"));
}

// The first request loads link.bin, which gives an empty store in the empty data folder; a server
// is then pinned straight into the shared store with a 32-byte key of sevens.
TEST_F(UiServerTest, PeersAndForgetReadAndChangeLinkBin) {
  // The first request loads link.bin (a fresh identity, since the folder is empty).
  EXPECT_EQ(server_.get("/__peers?"), json_reply(R"({"peers":[]})"));
  server_.state().link_store->with([](std::optional<LinkStore>& store) {
    ASSERT_TRUE(store.has_value());
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    ASSERT_TRUE(pin_server(*store, "ab12", key, "192.0.2.5").ok());
  });
  EXPECT_EQ(server_.get("/__peers"),
            json_reply(R"({"peers":[{"id":"ab12","label":"192.0.2.5"}]})"));

  // Only letters and digits of the id are kept; forgetting an unknown id still saves.
  EXPECT_EQ(server_.get("/__peers/forget?id=ab-12"), json_reply(R"({"ok":true})"));
  // "ab-12" is kept as "ab12" and forgets the pinned server; the unknown "zz" still answers ok.
  // Reading link.bin back from disk shows the change was saved.
  EXPECT_EQ(server_.get("/__peers/forget?id=zz"), json_reply(R"({"ok":true})"));
  std::optional<LinkStore> reread;
  load_link_store(reread);
  ASSERT_TRUE(reread.has_value());
  EXPECT_TRUE(reread->peers.empty());
  EXPECT_EQ(server_.get("/__peers"), json_reply(R"({"peers":[]})"));
}

// With a callback stored, the route runs it once per request; once it is cleared the route still
// answers ok and runs nothing.
TEST_F(UiServerTest, ActivateRunsTheStoredCallback) {
  std::atomic<int> calls{0};
  ACTIVATE_CALLBACK.set(std::make_shared<const std::function<void()>>([&] { ++calls; }));
  EXPECT_EQ(server_.request(std::string(
                "GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")),
            json_reply(R"({"ok":true})"));
  ACTIVATE_CALLBACK.set(nullptr);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(server_.get("/__activate"), json_reply(R"({"ok":true})"));
  EXPECT_EQ(calls.load(), 1);
}

// The counter rises for every script request, including one with a query.
TEST_F(UiServerTest, AppJsIsCountedPerRequest) {
  auto before = UI_COUNTERS.appjs_pedido.load();
  server_.get("/app.js");
  server_.get("/app.js?v=2");
  EXPECT_EQ(UI_COUNTERS.appjs_pedido.load(), before + 2);
}

}  // namespace
}  // namespace tarvellon
