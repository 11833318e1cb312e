/*
 * Tests three things: turning a server haptic request into timed vibration steps, mapping
 * injection outcomes to report result codes, and playing a request against a fake attachment.
 * server_vibration_steps and vibration_result are checked as pure functions. play_server_vibration
 * is run to completion through run_async, and its effects are read back from the fake's timeline,
 * the server's reports, the emitted UI events and the app log. Each played step is expected to
 * send one packet and one report, then sleep for that step's duration before the next.
 */
#include "runtime/server_vibration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "haptics_fakes.hpp"
#include "support/async_run.hpp"

namespace tarvellon {
namespace {

// Every request carries this token, and it is also passed to play_server_vibration as the
// attachment's own token, so requests match unless a test overrides r.token.
constexpr std::uint32_t TOKEN = 0xab12;

// Builds a request with fixed timings of 200 ms on and 100 ms off; every expected step duration in
// the tests below comes from these two numbers.
HapticRequest make_request(std::uint32_t id, std::uint8_t mode, std::uint8_t repeat,
                           MotorLevels levels, std::uint8_t mask) {
  HapticRequest r;
  r.token = TOKEN;
  r.id = id;
  r.levels = levels;
  r.on_ms = 200;
  r.off_ms = 100;
  r.mask = mask;
  r.repeat = repeat;
  r.mode = mode;
  return r;
}

// Mode 1 yields one step with duration 0 whatever the repeat. Modes 0 and 2 yield repeat+1 on/off
// pairs, so 2*(repeat+1) steps, and the final off step has duration 0 instead of 100.
TEST(ServerVibrationSteps, HoldIsOneStepOtherModesRepeatOnAndOff) {
  const MotorLevels on{1, 2, 3, 4};
  const MotorLevels off{};
  using V = std::vector<VibrationStep>;
  struct Case {
    std::uint8_t mode;
    std::uint8_t repeat;
    V want;
  } cases[] = {
      {1, 5, V{{on, 0}}},
      {0, 0, V{{on, 200}, {off, 0}}},
      {0, 1, V{{on, 200}, {off, 100}, {on, 200}, {off, 0}}},
      {2, 1, V{{on, 200}, {off, 100}, {on, 200}, {off, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_vibration_steps(make_request(1, c.mode, c.repeat, on, 0x0F)), c.want)
        << int(c.mode) << "/" << int(c.repeat);
  }
  // With repeat 255 the count is 2*(255+1) = 512; index 509 is an inner off step that keeps its
  // 100 ms, while index 511, the last, drops to 0.
  auto longest = server_vibration_steps(make_request(1, 0, 255, on, 0x0F));
  ASSERT_EQ(longest.size(), 512u);
  EXPECT_EQ(longest[509], (VibrationStep{off, 100}));
  EXPECT_EQ(longest[511], (VibrationStep{off, 0}));
}

// A completed outcome maps to 0 for status 0 and also for status 13, and to -2 for status -1. A
// failed injection maps to -1, and a missing completion maps to -3.
TEST(ServerVibrationSteps, ResultCodes) {
  using K = InjectOutcome::Kind;
  struct Case {
    InjectOutcome outcome;
    std::int32_t want;
  } cases[] = {
      {{K::completed, 0, ""}, 0},   {{K::completed, 13, ""}, 0},     {{K::failed, 0, "x"}, -1},
      {{K::completed, -1, ""}, -2}, {{K::no_completion, 0, ""}, -3},
  };
  for (const auto& c : cases) EXPECT_EQ(vibration_result(c.outcome), c.want) << c.want;
}

// Holds one fake attachment and one sequence counter, shared by the single play call each test
// makes.
struct PlayFixture : ::testing::Test {
  test::FakeAttachment att;
  GipSequence seq;

  // Each case is a session of its own: the lines it looks for are not held back by the
  // allowance the cases before it used.
  PlayFixture() { flush_peer_log(); }

  // Runs play_server_vibration to completion and fails the test if the coroutine did not finish.
  void play(const HapticRequest& request) {
    HapticsLink link = att.link();
    bool done = test::run_async([&]() -> asio::awaitable<void> {
      co_await play_server_vibration(request, TOKEN, link, att.events, seq);
    });
    ASSERT_TRUE(done);
  }
};

TEST_F(PlayFixture, HoldSetsTheLevelsOnce) {
  app_log("prueba: retención");
  // Mode 1 with mask 0x03 gives one packet and one report marked last, with no sleep, since the
  // only step has duration 0.
  play(make_request(5, 1, 0, {0, 0, 50, 50}, 0x03));
  EXPECT_EQ(att.timeline->snapshot(),
            (std::vector<std::string>{"packet 09 00 01 09 00 03 00 00 32 32 FF 00 EB",
                                      "report #5 result 0 step 1 last"}));
  auto reports = att.server->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (wire::VibrationReport{TOKEN, 5, 0, {0, 0, 50, 50}, 1, true}));
  EXPECT_EQ(att.take_events(),
            (std::vector<std::string>{R"(haptic {"lt":0,"rt":0,"lm":50,"rm":50})"}));
  EXPECT_EQ(
      test::log_after("prueba: retención"),
      (std::vector<std::string>{
          "vibración pedida por el servidor (#5, modo 1, máscara 0x03, niveles [0, 0, 50, 50])",
          "háptica remota #5: enviada"}));
}

TEST_F(PlayFixture, RepeatedPatternReportsEveryStep) {
  // Mask 0xF3: only the low four bits go out.
  play(make_request(8, 0, 1, {100, 100, 0, 0}, 0xF3));
  // Repeat 1 gives four steps; the sleeps follow the durations 200, 100 and 200, with none after
  // the last step, and the sequence field of the packet advances by one per step.
  EXPECT_EQ(
      att.timeline->snapshot(),
      (std::vector<std::string>{
          "packet 09 00 01 09 00 03 64 64 00 00 FF 00 EB", "report #8 result 0 step 1", "sleep 200",
          "packet 09 00 02 09 00 03 00 00 00 00 FF 00 EB", "report #8 result 0 step 2", "sleep 100",
          "packet 09 00 03 09 00 03 64 64 00 00 FF 00 EB", "report #8 result 0 step 3", "sleep 200",
          "packet 09 00 04 09 00 03 00 00 00 00 FF 00 EB", "report #8 result 0 step 4 last"}));
  EXPECT_EQ(att.take_events().size(), 4u);
  // Each injection is awaited with the same 2000 ms limit.
  for (auto wait : att.injector->waits()) EXPECT_EQ(wait, std::chrono::milliseconds(2000));
}

TEST_F(PlayFixture, AForeignTokenCostsNoPacket) {
  app_log("prueba: token ajeno");
  HapticRequest r = make_request(77, 0, 3, {1, 1, 1, 1}, 0x0F);
  // A token other than TOKEN makes the request be refused before any packet is built.
  r.token = 0x00ff0001;
  play(r);
  EXPECT_TRUE(att.injector->packets().empty());
  auto reports = att.server->reports();
  ASSERT_EQ(reports.size(), 1u);
  // The report carries the attachment's token, not the one the server addressed.
  EXPECT_EQ(reports[0], (wire::VibrationReport{TOKEN, 77, -1, {0, 0, 0, 0}, 0, true}));
  EXPECT_EQ(test::log_after("prueba: token ajeno"),
            (std::vector<std::string>{
                "0x41 #77 para el token 0xff0001, pero el reclamado es 0xab12: sin camino"}));
}

TEST_F(PlayFixture, AFailedStepIsTheLastReport) {
  struct Case {
    test::PacketFate fate;
    std::int32_t code;
    std::size_t packets;
  } cases[] = {
      {{test::PacketFate::silent, 0, ""}, -3, 2},
      {{test::PacketFate::complete, -71, ""}, -2, 2},
      {{test::PacketFate::refuse_injection, 0, "sin enlace"}, -1, 1},
  };
  for (const auto& c : cases) {
    test::FakeAttachment a;
    GipSequence s;
    // The first packet takes the default fate and the second takes the case's fate, so step 1
    // succeeds and step 2 fails. Four steps were due with repeat 1, but playback stops after the
    // failing one, leaving two reports and one haptic event; a refused injection is not counted as
    // a sent packet, hence 1 instead of 2.
    a.injector->script({{}, c.fate});
    app_log("prueba: paso fallido");
    HapticsLink link = a.link();
    HapticRequest r = make_request(3, 0, 1, {0, 0, 80, 0}, 0x02);
    ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      co_await play_server_vibration(r, TOKEN, link, a.events, s);
    }));
    EXPECT_EQ(a.injector->packets().size(), c.packets) << c.code;
    auto reports = a.server->reports();
    ASSERT_EQ(reports.size(), 2u) << c.code;
    // The failing step's report is marked last and carries zero levels with the mapped code.
    EXPECT_EQ(reports[1], (wire::VibrationReport{TOKEN, 3, c.code, {0, 0, 0, 0}, 2, true}));
    EXPECT_EQ(a.take_events().size(), 1u);
    auto log = test::log_after("prueba: paso fallido");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "háptica remota #3: falló (status " + std::to_string(c.code) + ")");
  }
}

TEST_F(PlayFixture, AReportThatCannotBeWrittenIsLoggedAndPlayingGoesOn) {
  app_log("prueba: informe perdido");
  // Every report write fails. Repeat 0 gives two steps, so two failure lines are logged and both
  // packets still go out.
  att.server->fail_writes("broken pipe");
  play(make_request(4, 0, 0, {0, 9, 0, 0}, 0x04));
  EXPECT_EQ(att.injector->packets().size(), 2u);
  EXPECT_EQ(test::log_after("prueba: informe perdido"),
            (std::vector<std::string>{
                "vibración pedida por el servidor (#4, modo 0, máscara 0x04, niveles [0, 9, 0, 0])",
                "0x42 (#4) no enviado: broken pipe", "0x42 (#4) no enviado: broken pipe",
                "háptica remota #4: enviada"}));
}

TEST_F(PlayFixture, StepNumbersCountModulo256) {
  play(make_request(2, 0, 200, {1, 0, 0, 0}, 0x08));  // 402 steps
  auto reports = att.server->reports();
  ASSERT_EQ(reports.size(), 402u);
  // 402 = 2*(200+1) reports, and each report's step is its index+1 reduced modulo 256: index 254
  // reports 255, index 255 wraps to 0, and index 401 reports 402 % 256 = 146.
  EXPECT_EQ(reports[254].step, 255);
  EXPECT_EQ(reports[255].step, 0);
  EXPECT_EQ(reports[401].step, 402 % 256);
  EXPECT_TRUE(reports[401].last);
  EXPECT_FALSE(reports[400].last);
}

}  // namespace
}  // namespace tarvellon
