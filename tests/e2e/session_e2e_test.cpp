// The program's main road with real processes on 127.0.0.1: the simulated phone, tarvellon-puente
// and the stand-in driver tool (found on PATH). The page's view is read from the interface
// server's /stream, the program's own account from its standard output (one line per log line).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_stack.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The input reports the tool received (their n mod 1024, read from the left trigger) must be
// exactly a run of the reports the phone sent, in the same order: nothing lost, nothing twice.
void expect_reports_relayed_in_order(const SessionRig& rig) {
  auto tool = rig.tool_stats(true);
  ASSERT_TRUE(tool.has_value());
  const std::string sends = rig.sim_ctl("stats sends");
  json sim = json::parse(sends, nullptr, false);
  ASSERT_FALSE(sim.is_discarded()) << sends;
  std::vector<std::uint64_t> sent;
  for (const auto& s : sim["sends"]) sent.push_back(s["n"].get<std::uint64_t>() % 1024);
  std::vector<std::uint64_t> got;
  for (const auto& r : (*tool)["recent_reports"]) {
    const auto bytes = unhex(r.get<std::string>());
    if (bytes.size() >= 18 && bytes[0] == 0x20)
      got.push_back(std::uint64_t{bytes[6]} | (std::uint64_t{bytes[7]} << 8));
  }
  ASSERT_GE(got.size(), 200u);
  // The phone's list is read after the tool's, so it may run a few reports further; align on the
  // tool's oldest report, searching back from the end of the phone's list.
  const std::size_t window = got.size();
  ASSERT_GE(sent.size(), window);
  bool aligned = false;
  for (std::size_t start = sent.size() - window + 1; start-- > 0 && !aligned;) {
    if (sent[start] != got.front()) continue;
    if (start + window > sent.size()) continue;
    aligned = std::equal(got.begin(), got.end(), sent.begin() + static_cast<std::ptrdiff_t>(start));
    if (!aligned) {
      std::size_t first_bad = 0;
      while (first_bad < window && got[first_bad] == sent[start + first_bad]) ++first_bad;
      ADD_FAILURE() << "reports diverge at " << first_bad << " of " << window;
      return;
    }
  }
  EXPECT_TRUE(aligned) << "the tool's reports are not a run of the phone's";
}

class SessionE2E : public ::testing::TestWithParam<bool> {};

TEST_P(SessionE2E, AttachesTheDeviceAndRelaysEveryReportInOrder) {
  SessionRig rig(RigOptions{GetParam(), false, {}});
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  ASSERT_TRUE(wait_until([&] { return rig.tool_reports() > 600; }, 15s)) << rig.log();
  expect_reports_relayed_in_order(rig);

  const std::string addr = "127.0.0.1:" + std::to_string(rig.sim_port);
  EXPECT_EQ(rig.stream->data_of("info").front(),
            "{\"addr\":\"" + addr + "\",\"usbipPort\":" + std::to_string(rig.usbip_port) + "}");
  const auto metas = rig.stream->data_of("meta");
  ASSERT_FALSE(metas.empty());
  EXPECT_TRUE(
      metas.back().starts_with(R"({"name":"Controller","meta":"Microsoft · 3285:0689","server":)"))
      << metas.back();
  const auto devices = rig.stream->data_of("devices");
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.back(),
            R"([{"name":"Controller","meta":"Microsoft · 3285:0689","vid":"3285","pid":"0689",)"
            R"("inUse":false,"current":true}])");
  const auto statuses = rig.stream->data_of("status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), R"({"text":"","online":true})");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                      R"({"text":"Mando disponible. Adjuntándolo en Windows…","online":true})"),
            statuses.end());
  const auto pads = rig.stream->data_of("pad");
  ASSERT_FALSE(pads.empty());
  EXPECT_TRUE(pads.back().starts_with(R"({"mode":"live")")) << pads.back();
  EXPECT_TRUE(rig.log_has("dispositivo: Microsoft Controller (token 0x"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, SessionE2E, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Encrypted" : "Plain"; });

TEST(SessionE2EReconnect, ALinkDropDetachesAndANewSessionFollowsWithinTheRetryDelay) {
  SessionRig rig;
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  const std::uint32_t port = rig.attached_port();
  ASSERT_TRUE(wait_until([&] { return rig.tool_reports() > 50; }, 10s));
  EXPECT_NE(rig.sim_ctl("drop").find("ok"), std::string::npos);
  ASSERT_TRUE(wait_until(
      [&] {
        return rig.stream
            ->find("status", R"({"text":"Servidor desconectado. Reintentando…","online":false})")
            .has_value();
      },
      10s))
      << rig.log();
  EXPECT_TRUE(rig.wait_log("adjunto terminado: Ok(Server)"));
  EXPECT_TRUE(rig.wait_log("driver: detach del puerto " + std::to_string(port)));
  EXPECT_TRUE(rig.wait_log("puente: sesión con el servidor terminada. Reintentando en 3 s…"));
  // The next session within the 3 s delay (and some slack), attached again.
  EXPECT_TRUE(rig.wait_log("conectado con 127.0.0.1:", 2, 8s)) << rig.log();
  EXPECT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 2, 10s)) << rig.log();
}

// The session announces its device ("meta") once. A page client that subscribes just before that
// announcement and replays the kept state just after it is given the same announcement twice:
// first as the replayed "meta" (which only "info" and "devices" can precede), then live. Returns
// the position of the announcement as forwarded live, or a failure naming every "meta" seen.
testing::AssertionResult announced_once(const std::vector<StreamEvent>& events,
                                        std::size_t& live_at) {
  std::vector<std::size_t> metas;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "meta") metas.push_back(i);
  }
  const auto replay_prefix = [&](std::size_t end) {
    return std::all_of(
        events.begin(), events.begin() + static_cast<std::ptrdiff_t>(end),
        [](const StreamEvent& e) { return e.name == "info" || e.name == "devices"; });
  };
  const bool once = metas.size() == 1;
  const bool replayed_then_live = metas.size() == 2 && replay_prefix(metas[0]) &&
                                  events[metas[0]].data == events[metas[1]].data;
  if (once || replayed_then_live) {
    live_at = metas.back();
    return testing::AssertionSuccess();
  }
  auto failure = testing::AssertionFailure() << metas.size() << " \"meta\" events:";
  for (std::size_t i : metas) failure << "\n  #" << i << " " << events[i].data;
  return failure;
}

// The time of day of the `nth` log line holding `what` ("HH:MM:SS.mmmZ text"), as a duration
// since midnight; nothing when there is no such line.
std::optional<std::chrono::milliseconds> log_time_of(const std::string& log,
                                                     const std::string& what, std::size_t nth) {
  std::size_t seen = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    if (line.find(what) == std::string::npos || ++seen < nth) continue;
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%2d:%2d:%2d.%3dZ", &h, &m, &sec, &ms) != 4) return std::nullopt;
    return std::chrono::milliseconds(((h * 60 + m) * 60 + sec) * 1000 + ms);
  }
  return std::nullopt;
}

TEST(SessionE2EReconnect, TheToolDetachingReattachesAfterThreeSecondsOnAFreshLink) {
  SessionRig rig;
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  ASSERT_TRUE(wait_until([&] { return rig.tool_reports() > 50; }, 10s));
  const std::string detached =
      run_capture(rig.tool() + " detach -p " + std::to_string(rig.attached_port()));
  EXPECT_NE(detached.find("detached"), std::string::npos) << detached;
  const std::string released =
      R"({"text":"Mando liberado por el driver. Volviendo a adjuntarlo…","online":true})";
  std::optional<std::size_t> released_at;
  ASSERT_TRUE(wait_until(
      [&] {
        released_at = rig.stream->find("status", released);
        return released_at.has_value();
      },
      10s))
      << rig.log();
  EXPECT_TRUE(rig.wait_log("adjunto terminado: Ok(Driver)"));
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 2, 10s)) << rig.log();
  // Measured on the program's own log clock, so a slow observer cannot shorten the gap.
  const auto ended_at = log_time_of(rig.log(), "adjunto terminado: Ok(Driver)", 1);
  const auto reattached_at = log_time_of(rig.log(), "driver: adjuntado (puerto ", 2);
  ASSERT_TRUE(ended_at && reattached_at) << rig.log();
  EXPECT_GE(*reattached_at - *ended_at, 3000ms) << rig.log();
  // A second link claimed the same token; the session did not start over.
  EXPECT_TRUE(wait_until(
      [&] { return rig.sim_log().find("link 2: claim of 0x1001 granted") != std::string::npos; },
      5s))
      << rig.sim_log();
  EXPECT_EQ(count_of(rig.log(), "dispositivo: "), 1u);
  EXPECT_EQ(count_of(rig.log(), "USB/IP en "), 1u);
  std::size_t announced_at = 0;
  EXPECT_TRUE(announced_once(rig.stream->events(), announced_at));
  EXPECT_LT(announced_at, *released_at);
  ASSERT_TRUE(wait_until([&] { return rig.tool_reports() > 50; }, 10s)) << rig.log();
}

TEST(SessionE2EReconnect, ANewServerOrDeviceSwitchesDetachesAndReconnectsAtOnce) {
  SessionRig rig(RigOptions{false,
                            false,
                            {"--device", "3285:0689", "--device",
                             "045e:0b12=" TARVELLON_TESTDATA_DIR "/gip/045e_0b12.hex"}});
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  const std::uint32_t first_port = rig.attached_port();

  EXPECT_NE(ui_get(rig.ui_port, "/select?vid=045e&pid=0b12").find(R"({"ok":true})"),
            std::string::npos);
  EXPECT_TRUE(rig.wait_log("adjunto terminado: Ok(Switch)")) << rig.log();
  EXPECT_TRUE(rig.wait_log("driver: detach del puerto " + std::to_string(first_port)));
  // The page's stream and the log are read apart: the status may arrive after the log line.
  EXPECT_TRUE(wait_until(
      [&] {
        return rig.stream->find("status", R"({"text":"Cambiando de dispositivo…","online":true})")
            .has_value();
      },
      5s));
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 2, 10s)) << rig.log();
  EXPECT_TRUE(rig.log_has("dispositivo: Microsoft Controller (token 0x1002)")) << rig.log();
  EXPECT_TRUE(wait_until(
      [&] { return rig.sim_log().find("claim of 0x1002 granted") != std::string::npos; }, 5s));
  EXPECT_FALSE(rig.log_has("Reintentando en"));

  const std::string other = "localhost:" + std::to_string(rig.sim_port);
  ui_get(rig.ui_port, "/config/set?key=server&value=" + other);
  EXPECT_TRUE(rig.wait_log("adjunto terminado: Ok(Switch)", 2)) << rig.log();
  EXPECT_TRUE(rig.wait_log("conectado con " + other, 1, 10s)) << rig.log();
  EXPECT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 3, 10s)) << rig.log();
  EXPECT_FALSE(rig.log_has("Reintentando en"));
}

TEST(SessionE2EReconnect, ASilentServerEndsTheAttachmentAfterTenSeconds) {
  SessionRig rig;
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  EXPECT_NE(rig.sim_ctl("silent on").find("ok"), std::string::npos);
  EXPECT_TRUE(
      rig.wait_log("servidor: servidor mudo 10 s (sin su reloj de 1 Hz): enlace caído", 1, 16s))
      << rig.log();
  EXPECT_TRUE(rig.wait_log("adjunto terminado: Ok(Server)"));
}

TEST(SessionE2EAnnounce, TheSwitchRunsTheAnnounceSequenceAfterTheDriversConfiguration) {
  SessionRig rig(RigOptions{false, true, {}});
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  EXPECT_TRUE(
      rig.wait_log("puente: SET_CONFIGURATION del driver completado (status 0); arranca la "
                   "secuencia de anuncio"))
      << rig.log();
  EXPECT_TRUE(rig.wait_log("inyectado → status ", 5)) << rig.log();
  const std::string l = rig.log();
  const auto a = l.find("puente: SET_INTERFACE(1, alt 0) inyectado → status 0");
  const auto b = l.find("puente: GET_DESCRIPTOR(dispositivo, 64) inyectado → status 0");
  const auto c = l.find("puente: GET_DESCRIPTOR(dispositivo, 18) inyectado → status 0");
  const auto d = l.find("puente: SET_CONFIGURATION(1) inyectado → status 0");
  ASSERT_NE(d, std::string::npos) << l;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(l.find("puente: SET_INTERFACE(1, alt 0) inyectado → status 0", d), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return rig.tool_reports() > 50; }, 10s));
}

}  // namespace
}  // namespace tarvellon
