// Vibration across the whole stack: rumble from the driver's side, the page's patterns and levels,
// the phone's vibration and action requests, and what the pad is left with when a link drops. The
// pad's view is the simulated phone's `stats` (last rumble packets, reports and replies received).
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_stack.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const std::string kInitialState =
    "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge";
// What the page in the program's own window reports once its vibration probe finds the bridge.
const std::string kPageState =
    "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=puente";

// The rumble packets the claimed controller received, oldest first (the phone keeps the last 16).
std::vector<Bytes> pad_rumble(const SessionRig& rig) {
  std::vector<Bytes> out;
  const json s = rig.sim_stats();
  if (!s.contains("devices")) return out;
  for (const auto& d : s["devices"]) {
    if (d["claimed_by"].is_null()) continue;
    for (const auto& r : d["rumble"]) out.push_back(unhex(r.get<std::string>()));
  }
  return out;
}

json sim_list(const SessionRig& rig, const std::string& key) {
  const json s = rig.sim_stats();
  return s.contains(key) ? s[key] : json::array();
}

// Attached, configured by the tool and started (the start command answered the announce).
void wait_attached_and_running(const SessionRig& rig) {
  ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ")) << rig.log();
  ASSERT_TRUE(wait_until([&] { return rig.tool_reports() > 20; }, 15s)) << rig.log();
}

Bytes rumble(std::uint8_t seq, std::uint8_t mask, std::uint8_t lt, std::uint8_t rt, std::uint8_t lm,
             std::uint8_t rm) {
  return {0x09, 0x00, seq, 0x09, 0x00, mask, lt, rt, lm, rm, 0xFF, 0x00, 0xEB};
}

std::size_t count_of_events(const std::vector<std::string>& events, const std::string& data) {
  std::size_t n = 0;
  for (const auto& e : events) n += e == data ? 1u : 0u;
  return n;
}

TEST(VibrationE2E, RumbleFromTheDriverReachesThePadByteForByte) {
  SessionRig rig;
  wait_attached_and_running(rig);
  const std::string port = std::to_string(rig.attached_port());
  const std::vector<Bytes> packets = {
      rumble(0x21, 0x0F, 10, 20, 30, 40),
      rumble(0x22, 0x03, 0, 0, 100, 100),
      rumble(0x23, 0x0F, 0, 0, 0, 0),
  };
  for (const auto& p : packets) {
    const std::string out = run_capture(rig.tool() + " send -p " + port + " " + hex(p));
    const json reply = json::parse(out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << out;
    EXPECT_EQ(reply["status"], 0) << out;
    EXPECT_EQ(reply["actual_length"], p.size()) << out;
  }
  std::vector<Bytes> got;
  ASSERT_TRUE(wait_until(
      [&] {
        got = pad_rumble(rig);
        return got.size() >= packets.size();
      },
      5s));
  ASSERT_EQ(got.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(hex(got[i]), hex(packets[i])) << i;
}

TEST(VibrationE2E, PagePatternsAndLevelsPlayOnThePadThroughTheBridge) {
  SessionRig rig;
  wait_attached_and_running(rig);
  EXPECT_NE(ui_get(rig.ui_port, "/haptics").find(R"({"available":true,"via":"puente"})"),
            std::string::npos);
  EXPECT_TRUE(pad_rumble(rig).empty());

  // Names are exact: nothing reaches the pad for a wrong one.
  struct Refused {
    const char* target;
    const char* reply;
  };
  const Refused refused[] = {
      {"/vibrate?motor=LT&pattern=suave", R"({"ok":false,"error":"motor desconocido: LT"})"},
      {"/vibrate?motor=lt&pattern=Suave", R"({"ok":false,"error":"patrón desconocido: Suave"})"},
  };
  for (const auto& r : refused)
    EXPECT_NE(ui_get(rig.ui_port, r.target).find(r.reply), std::string::npos) << r.target;

  const std::string reply = ui_get(rig.ui_port, "/vibrate?motor=lt&pattern=suave");
  EXPECT_NE(reply.find(R"({"ok":true,"via":"puente","info":"GIP 0x09, bit 0x08"})"),
            std::string::npos)
      << reply;
  const std::vector<Bytes> suave = {rumble(1, 0x08, 35, 0, 0, 0), rumble(2, 0x08, 0, 0, 0, 0)};
  std::vector<Bytes> got = pad_rumble(rig);
  ASSERT_EQ(got.size(), 2u) << rig.sim_log();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(hex(got[i]), hex(suave[i])) << i;

  std::vector<StreamEvent> haptic;
  ASSERT_TRUE(wait_until(
      [&] {
        haptic.clear();
        for (const auto& e : rig.stream->events())
          if (e.name == "haptic") haptic.push_back(e);
        return haptic.size() >= 2;
      },
      5s));
  ASSERT_EQ(haptic.size(), 2u);
  EXPECT_EQ(haptic[0].data, R"({"lt":35,"rt":0,"lm":0,"rm":0})");
  EXPECT_EQ(haptic[1].data, R"({"lt":0,"rt":0,"lm":0,"rm":0})");
  // The stop packet waits out the 600 ms step after the first completion.
  EXPECT_GE(haptic[1].at - haptic[0].at, 500ms);
  EXPECT_TRUE(
      rig.log_has("háptica por el puente: motor lt (bit de máscara 0x08), patrón suave: "
                  "enviado"))
      << rig.log();

  // Levels: clamped to 100, only digits kept, missing ones 0; all four motors in the mask.
  struct Levels {
    const char* target;
    Bytes packet;
    const char* event;
  };
  const Levels levels[] = {
      {"/rumble?lt=20&rt=40&lm=60&rm=80", rumble(3, 0x0F, 20, 40, 60, 80),
       R"({"lt":20,"rt":40,"lm":60,"rm":80})"},
      {"/rumble?lt=150&rt=-5", rumble(4, 0x0F, 100, 5, 0, 0), R"({"lt":100,"rt":5,"lm":0,"rm":0})"},
  };
  for (const auto& l : levels) {
    EXPECT_NE(ui_get(rig.ui_port, l.target).find(R"({"ok":true})"), std::string::npos) << l.target;
    got = pad_rumble(rig);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(hex(got.back()), hex(l.packet)) << l.target;
    EXPECT_TRUE(wait_until([&] { return rig.stream->find("haptic", l.event).has_value(); }, 5s))
        << l.target;
  }
  EXPECT_EQ(pad_rumble(rig).size(), 4u);
}

TEST(VibrationE2E, ThePhonesVibrationRequestsPlayStepByStepAndAreReported) {
  SessionRig rig;
  wait_attached_and_running(rig);
  const std::uint32_t token = 0x1001;
  EXPECT_NE(rig.sim_ctl("vibrate id=5 mask=0xf3 levels=0,0,50,50 on=200 off=100 repeat=1 mode=0")
                .find("ok"),
            std::string::npos);
  json reports;
  ASSERT_TRUE(wait_until(
      [&] {
        reports = sim_list(rig, "vibration_reports");
        return reports.size() >= 4;
      },
      10s))
      << rig.log();
  ASSERT_EQ(reports.size(), 4u) << reports.dump();
  // The mask keeps its low four bits; the off step of the last repetition ends the request.
  const std::vector<Bytes> packets = {rumble(1, 0x03, 0, 0, 50, 50), rumble(2, 0x03, 0, 0, 0, 0),
                                      rumble(3, 0x03, 0, 0, 50, 50), rumble(4, 0x03, 0, 0, 0, 0)};
  const auto got = pad_rumble(rig);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hex(got[i]), hex(packets[i])) << i;
    const json& r = reports[i];
    EXPECT_EQ(r["token"], token);
    EXPECT_EQ(r["id"], 5);
    EXPECT_EQ(r["result"], 0);
    EXPECT_EQ(r["step"], i + 1);
    EXPECT_EQ(r["last"], i == 3);
    const int level = i % 2 == 0 ? 50 : 0;
    EXPECT_EQ(r["levels"], json::array({0, 0, level, level})) << r.dump();
  }
  EXPECT_TRUE(rig.wait_log("háptica remota #5: enviada")) << rig.log();
  EXPECT_TRUE(
      rig.log_has("vibración pedida por el servidor (#5, modo 0, máscara 0x03, niveles "
                  "[0, 0, 50, 50])"))
      << rig.log();

  // A request for a token the program did not claim costs no packet.
  EXPECT_NE(rig.sim_ctl("vibrate id=6 token=0x2002").find("ok"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return sim_list(rig, "vibration_reports").size() >= 5; }, 10s));
  reports = sim_list(rig, "vibration_reports");
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[4], (json{{"token", token},
                              {"id", 6},
                              {"result", -1},
                              {"levels", json::array({0, 0, 0, 0})},
                              {"step", 0},
                              {"last", true}}));
  EXPECT_TRUE(rig.wait_log("0x41 #6 para el token 0x2002, pero el reclamado es 0x1001: sin camino"))
      << rig.log();
  EXPECT_EQ(pad_rumble(rig).size(), 4u);

  // A hold sets the levels once and leaves them; the refused request took no sequence number.
  EXPECT_NE(rig.sim_ctl("vibrate id=7 mode=1 mask=0x0c levels=30,60,0,0").find("ok"),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] { return sim_list(rig, "vibration_reports").size() >= 6; }, 10s));
  reports = sim_list(rig, "vibration_reports");
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[5], (json{{"token", token},
                              {"id", 7},
                              {"result", 0},
                              {"levels", json::array({30, 60, 0, 0})},
                              {"step", 1},
                              {"last", true}}));
  const auto after = pad_rumble(rig);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(hex(after.back()), hex(rumble(5, 0x0C, 30, 60, 0, 0)));
  EXPECT_TRUE(rig.wait_log("háptica remota #7: enviada")) << rig.log();
}

TEST(VibrationE2E, ThePhonesActionRequestsAreAppliedPlayedAndAnswered) {
  SessionRig rig;
  wait_attached_and_running(rig);
  // The attachment announces its state first, with tag 0.
  json replies;
  ASSERT_TRUE(wait_until(
      [&] {
        replies = sim_list(rig, "action_replies");
        return !replies.empty();
      },
      5s));
  EXPECT_EQ(replies[0]["tag"], 0);
  EXPECT_EQ(replies[0]["text"], kInitialState);
  EXPECT_EQ(replies[0]["token"], 0x1001);
  // The page in the program's window then reports its own state, also with tag 0; the phone's
  // requests are answered with that state from here on.
  ASSERT_TRUE(wait_until(
      [&] {
        replies = sim_list(rig, "action_replies");
        return replies.size() >= 2;
      },
      15s));
  EXPECT_EQ(replies[1]["tag"], 0);
  EXPECT_EQ(replies[1]["text"], kPageState);

  EXPECT_NE(rig.sim_ctl("action 7 vibration.pattern=burst").find("ok"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return sim_list(rig, "action_replies").size() >= 3; }, 10s))
      << rig.log();
  // Read once the reply is in: the reports went before it on the same link.
  const json s = rig.sim_stats();
  ASSERT_EQ(s["action_replies"].size(), 3u);
  EXPECT_EQ(s["action_replies"][2]["tag"], 7);
  EXPECT_EQ(s["action_replies"][2]["text"], kPageState);
  const json& reports = s["vibration_reports"];
  ASSERT_EQ(reports.size(), 2u) << reports.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reports[i]["id"], 7);
    EXPECT_EQ(reports[i]["result"], 0);
    EXPECT_EQ(reports[i]["step"], i + 1);
    EXPECT_EQ(reports[i]["last"], i == 1);
    EXPECT_EQ(reports[i]["levels"], json::array({0, 0, i == 0 ? 100 : 0, 0}));
  }
  // On the current motor (left main), with the action task's own sequence.
  const std::vector<Bytes> packets = {rumble(1, 0x02, 0, 0, 100, 0), rumble(2, 0x02, 0, 0, 0, 0)};
  const auto got = pad_rumble(rig);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(hex(got[i]), hex(packets[i])) << i;
  EXPECT_TRUE(rig.stream->find("action", R"({"pattern":"rafaga"})").has_value());

  struct Case {
    const char* command;
    std::uint32_t tag;
    std::string reply;
    const char* event;  // nullptr: no new "action" event
  };
  const Case cases[] = {
      {"action 8 vibration.motor=RT", 8, kPageState + ";error=unknown-action", nullptr},
      {"action 9 vibration.motor=rt", 9,
       "vibration.motor=rt;vibration.mode=off;vibration.available=1;vibration.via=puente",
       R"({"motor":"rt"})"},
      {"action 10 vibration.pattern=loud", 10,
       "vibration.motor=rt;vibration.mode=off;vibration.available=1;vibration.via=puente"
       ";error=unknown-action",
       nullptr},
  };
  std::size_t expected_replies = 3;
  for (const auto& c : cases) {
    const std::size_t events_before = rig.stream->data_of("action").size();
    EXPECT_NE(rig.sim_ctl(c.command).find("ok"), std::string::npos) << c.command;
    ++expected_replies;
    ASSERT_TRUE(
        wait_until([&] { return sim_list(rig, "action_replies").size() >= expected_replies; }, 10s))
        << c.command;
    const json r = sim_list(rig, "action_replies").back();
    EXPECT_EQ(r["tag"], c.tag) << c.command;
    EXPECT_EQ(r["text"], c.reply) << c.command;
    if (c.event != nullptr) {
      ASSERT_TRUE(
          wait_until([&] { return rig.stream->data_of("action").size() > events_before; }, 5s))
          << c.command;
    }
    const auto events = rig.stream->data_of("action");
    if (c.event != nullptr) {
      ASSERT_EQ(events.size(), events_before + 1) << c.command;
      EXPECT_EQ(events.back(), c.event);
    } else {
      EXPECT_EQ(events.size(), events_before) << c.command;
    }
  }
  // Nothing was played for the refused requests.
  EXPECT_EQ(pad_rumble(rig).size(), 2u);
  EXPECT_EQ(sim_list(rig, "vibration_reports").size(), 2u);
}

// What the pad is left with when an attachment ends while its motors are on: the link dropped by
// the phone (nothing can reach the pad), or the driver letting go while the link stands (all
// motors stopped); the next attachment plays with a new sequence counter of its own.
TEST(VibrationE2E, AnAttachmentEndingWhileMotorsRunAndTheNextOneStartingAfresh) {
  struct Ending {
    const char* name;
    const char* end_line;
  };
  const Ending endings[] = {{"drop", "adjunto terminado: Ok(Server)"},
                            {"detach", "adjunto terminado: Ok(Driver)"}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    SessionRig rig;
    wait_attached_and_running(rig);
    EXPECT_NE(ui_get(rig.ui_port, "/rumble?lm=80&rm=80").find(R"({"ok":true})"), std::string::npos);
    auto got = pad_rumble(rig);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got.back()), hex(rumble(1, 0x0F, 0, 0, 80, 80)));

    if (std::string(ending.name) == "drop") {
      EXPECT_NE(rig.sim_ctl("drop").find("ok"), std::string::npos);
    } else {
      const std::string out =
          run_capture(rig.tool() + " detach -p " + std::to_string(rig.attached_port()));
      EXPECT_NE(out.find("detached"), std::string::npos) << out;
    }
    ASSERT_TRUE(rig.wait_log(ending.end_line)) << rig.log();
    ASSERT_TRUE(rig.wait_log("driver: adjuntado (puerto ", 2, 15s)) << rig.log();
    ASSERT_TRUE(wait_until([&] { return rig.tool_reports() > 20; }, 15s)) << rig.log();
    got = pad_rumble(rig);
    ASSERT_FALSE(got.empty());
    if (std::string(ending.name) == "drop") {
      // The link that reached the pad is gone: nothing more can be sent to it.
      EXPECT_EQ(got.size(), 1u);
    } else {
      // The link still stands when the driver lets go: every motor is stopped.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(hex(got.back()), hex(rumble(0, 0x0F, 0, 0, 0, 0)));
    }

    EXPECT_NE(ui_get(rig.ui_port, "/rumble?lt=7").find(R"({"ok":true})"), std::string::npos);
    got = pad_rumble(rig);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(hex(got.back()), hex(rumble(1, 0x0F, 7, 0, 0, 0)));
  }
}

// Levels sent while a long request plays wait in the queue; when it ends only the newest queued
// levels are played (the older ones are answered without a packet).
TEST(VibrationE2E, RumbleLevelsQueuedBehindAPlayingRequestCollapseIntoOnePacket) {
  SessionRig rig;
  wait_attached_and_running(rig);
  // The request plays long enough for the levels to be queued behind it even on a loaded machine,
  // where each look at the phone's or the pad's state is a process that may take seconds.
  EXPECT_NE(rig.sim_ctl("vibrate id=4 mask=0x03 levels=0,0,40,40 on=20000 off=0 repeat=0 mode=0")
                .find("ok"),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] { return !sim_list(rig, "vibration_reports").empty(); }, 10s))
      << rig.log();
  ASSERT_EQ(pad_rumble(rig).size(), 1u);

  struct Levels {
    const char* target;
    std::uint8_t lt, rt, lm, rm;
    const char* event;
    std::string reply;
  };
  Levels sent[] = {
      {"/rumble?lt=11&rt=12&lm=13&rm=14",
       11,
       12,
       13,
       14,
       R"({"lt":11,"rt":12,"lm":13,"rm":14})",
       {}},
      {"/rumble?lt=21&rt=22&lm=23&rm=24",
       21,
       22,
       23,
       24,
       R"({"lt":21,"rt":22,"lm":23,"rm":24})",
       {}},
      {"/rumble?lt=31&rt=32&lm=33&rm=34",
       31,
       32,
       33,
       34,
       R"({"lt":31,"rt":32,"lm":33,"rm":34})",
       {}},
  };
  {
    std::vector<std::jthread> senders;
    for (auto& l : sent)
      senders.emplace_back([&rig, &l] { l.reply = ui_get(rig.ui_port, l.target, 45); });
  }
  for (const auto& l : sent)
    EXPECT_NE(l.reply.find(R"({"ok":true})"), std::string::npos) << l.target << l.reply;

  // The request ran to its end first: its stop packet, then one packet for the three commands.
  const json reports = sim_list(rig, "vibration_reports");
  ASSERT_EQ(reports.size(), 2u) << reports.dump();
  EXPECT_EQ(reports[1]["result"], 0);
  EXPECT_EQ(reports[1]["last"], true);
  const auto got = pad_rumble(rig);
  ASSERT_EQ(got.size(), 3u) << rig.sim_log();
  EXPECT_EQ(hex(got[1]), hex(rumble(2, 0x03, 0, 0, 0, 0)));
  const Levels* played = nullptr;
  for (const auto& l : sent)
    if (hex(got[2]) == hex(rumble(3, 0x0F, l.lt, l.rt, l.lm, l.rm))) played = &l;
  ASSERT_NE(played, nullptr) << hex(got[2]);

  // Only the played levels reached the page as a "haptic" event.
  ASSERT_TRUE(
      wait_until([&] { return rig.stream->find("haptic", played->event).has_value(); }, 5s));
  const auto events = rig.stream->data_of("haptic");
  for (const auto& l : sent)
    EXPECT_EQ(count_of_events(events, l.event), &l == played ? 1u : 0u) << l.target;
}

// The phone takes a packet but never completes it: the step is reported as lost and the request
// ends there, with no packet after it. The request would run on for over a minute, so the phone
// falls silent while it plays however late the command gets through: the first step sent after
// that is the lost one, the steps before it answered.
TEST(VibrationE2E, AVibrationStepWhoseCompletionNeverComesIsReportedAndEndsTheRequest) {
  SessionRig rig;
  wait_attached_and_running(rig);
  const std::uint32_t token = 0x1001;
  EXPECT_NE(rig.sim_ctl("vibrate id=9 mask=0x03 levels=0,0,60,60 on=4000 off=0 repeat=20 mode=0")
                .find("ok"),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] { return !sim_list(rig, "vibration_reports").empty(); }, 10s))
      << rig.log();
  // From here the phone still reads everything but answers nothing.
  EXPECT_NE(rig.sim_ctl("silent on").find("ok"), std::string::npos);

  ASSERT_TRUE(rig.wait_log("háptica remota #9: falló (status -3)")) << rig.log();
  json reports;
  ASSERT_TRUE(wait_until(
      [&] {
        reports = sim_list(rig, "vibration_reports");
        return !reports.empty() && reports.back()["last"] == true;
      },
      15s))
      << reports.dump();
  ASSERT_GE(reports.size(), 2u) << reports.dump();
  // Steps alternate between the levels and a stop.
  const auto levels_of = [](std::size_t step) -> std::uint8_t { return step % 2 == 1 ? 60 : 0; };
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const std::size_t step = i + 1;
    const bool lost = step == reports.size();
    const std::uint8_t l = levels_of(step);
    EXPECT_EQ(reports[i], (json{{"token", token},
                                {"id", 9},
                                {"result", lost ? -3 : 0},
                                {"levels", json::array({0, 0, l, l})},
                                {"step", step},
                                {"last", lost}}))
        << "step " << step;
  }
  // The unanswered packet reached the pad; the steps after it never left.
  const auto got = pad_rumble(rig);
  ASSERT_EQ(got.size(), reports.size()) << rig.sim_log();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::uint8_t l = levels_of(i + 1);
    EXPECT_EQ(hex(got[i]), hex(rumble(static_cast<std::uint8_t>(i + 1), 0x03, 0, 0, l, l)));
  }
  EXPECT_FALSE(rig.log_has("háptica remota #9: enviada")) << rig.log();
}

}  // namespace
}  // namespace tarvellon
