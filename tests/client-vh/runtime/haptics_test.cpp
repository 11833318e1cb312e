/*
 * Tests haptics_task, which takes local commands (named vibration patterns and four-motor rumbles,
 * each answered through a oneshot) and server requests (answered with vibration reports), and
 * drives the controller by injecting 13-byte GIP 0x09 packets through the fake attachment. Each
 * test queues its items, closes one queue so the task ends after draining, runs it, and then
 * compares the shared timeline, recorded packets and waits, published events, replies and log
 * lines. As the expected packets show, byte 2 is a sequence counter shared by commands and
 * requests, byte 5 the motor mask (lt 0x08, rt 0x04, lm 0x02, rm 0x01) and bytes 6 to 9 the lt,
 * rt, lm and rm levels.
 */
#include "runtime/haptics.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "haptics_fakes.hpp"
#include "host/async/oneshot.hpp"
#include "support/async_run.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using ReplyRx = async::Oneshot<Result<std::string>>::Receiver;

// The task's own token; a request carrying any other is answered with result -1 and nothing is
// played, yet its report still carries this token.
constexpr std::uint32_t TOKEN = 0x1234;

// The haptics task over a fake attachment, with commands and requests queued before it starts.
struct HapticsHarness {
  test::FakeAttachment att;
  std::pair<async::Channel<HapticCommand>::Sender, async::Channel<HapticCommand>::Receiver>
      commands = async::Channel<HapticCommand>::make();
  std::pair<async::Channel<HapticRequest>::Sender, async::Channel<HapticRequest>::Receiver>
      requests = async::Channel<HapticRequest>::make();
  // One receiver per queued command, in queue order, which is the order answers() reads them in.
  std::vector<ReplyRx> replies;

  // ASSERT_TRUE inside a void helper only returns from the helper, so a failed send stops this
  // helper but not the calling test.
  void vibrate(std::string motor, std::string pattern) {
    auto [tx, rx] = async::Oneshot<Result<std::string>>::make();
    HapticCommand c{
        std::move(motor), std::move(pattern), std::move(tx), HapticCommand::KIND_VIBRATE, {}};
    ASSERT_TRUE(commands.first.send(std::move(c)));
    replies.push_back(std::move(rx));
  }
  void rumble(MotorLevels levels) {
    auto [tx, rx] = async::Oneshot<Result<std::string>>::make();
    // A rumble names no motor or pattern; only the levels matter.
    HapticCommand c{"", "", std::move(tx), HapticCommand::KIND_RUMBLE, levels};
    ASSERT_TRUE(commands.first.send(std::move(c)));
    replies.push_back(std::move(rx));
  }

  // Runs the task until the command queue, closed here, is worked off. The request queue stays
  // open (empty), so the command queue's end is what ends the task.
  void run_commands() {
    { auto closing = std::move(commands.first); }
    HapticsLink link = att.link();
    // Must report done: the task returns by itself once the closed command queue is drained, while
    // the request queue stays empty and open.
    bool done = test::run_async([&]() -> asio::awaitable<void> {
      co_await haptics_task(std::move(commands.second), std::move(requests.second), link, att.state,
                            TOKEN);
    });
    ASSERT_TRUE(done);
  }

  // "info: .." / "error: .." / "none" for each reply, in the order the commands were queued.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    // recv gives nothing when the command's sender was dropped unanswered, which is recorded as
    // "none".
    bool done = test::run_async([&]() -> asio::awaitable<void> {
      for (auto& rx : replies) {
        std::optional<Result<std::string>> r = co_await rx.recv();
        if (!r) {
          out.push_back("none");
        } else if (r->ok()) {
          out.push_back("info: " + r->value());
        } else {
          out.push_back("error: " + r->error().text());
        }
      }
    });
    EXPECT_TRUE(done);
    return out;
  }
};

struct HapticsFixture : ::testing::Test, HapticsHarness {};

// "suave" on lt is one step at level 35 (0x23) and a stop step at 0; the 600 ms pause follows only
// the first step, both completion waits are 2000 ms, and each step publishes the four levels as an
// event.
TEST_F(HapticsFixture, VibrateSendsEachStepThenStopsTheMotor) {
  // The marker bounds log_after to the lines this test produces.
  app_log("prueba: háptica lt suave");
  vibrate("lt", "suave");
  run_commands();

  // The pause of the step follows its completion; the stop step has none.
  EXPECT_EQ(att.timeline->snapshot(),
            (std::vector<std::string>{"packet 09 00 01 09 00 08 23 00 00 00 FF 00 EB", "sleep 600",
                                      "packet 09 00 02 09 00 08 00 00 00 00 FF 00 EB"}));
  EXPECT_EQ(att.injector->waits(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  EXPECT_EQ(att.take_events(),
            (std::vector<std::string>{R"(haptic {"lt":35,"rt":0,"lm":0,"rm":0})",
                                      R"(haptic {"lt":0,"rt":0,"lm":0,"rm":0})"}));
  EXPECT_EQ(answers(), (std::vector<std::string>{"info: GIP 0x09, bit 0x08"}));
  EXPECT_EQ(test::log_after("prueba: háptica lt suave"),
            (std::vector<std::string>{
                "háptica por el puente: motor lt (bit de máscara 0x08), patrón suave: enviado"}));
}

// "pulso" is eight steps alternating 100 and 0 on rm only, numbered 1 to 8, with a 100 ms pause
// after every step but the last, giving seven pauses.
TEST_F(HapticsFixture, PulsoOnTheRightMainMotor) {
  vibrate("rm", "pulso");
  run_commands();
  auto packets = att.injector->packets();
  ASSERT_EQ(packets.size(), 8u);
  const std::uint8_t want_levels[] = {100, 0, 100, 0, 100, 0, 100, 0};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i][2], i + 1) << i;
    EXPECT_EQ(packets[i][5], 0x01) << i;
    EXPECT_EQ(packets[i][9], want_levels[i]) << i;
    EXPECT_EQ(packets[i][6] | packets[i][7] | packets[i][8], 0) << i;
  }
  int sleeps = 0;
  for (const auto& e : att.timeline->snapshot()) {
    if (e.rfind("sleep", 0) == 0) {
      EXPECT_EQ(e, "sleep 100");
      ++sleeps;
    }
  }
  EXPECT_EQ(sleeps, 7);
  EXPECT_EQ(answers(), (std::vector<std::string>{"info: GIP 0x09, bit 0x01"}));
}

// Names match case-sensitively, so "LT" and "Suave" are refused; each refusal happens before any
// packet, event or log line.
TEST_F(HapticsFixture, UnknownNamesAreRefusedWithoutPacketOrLog) {
  app_log("prueba: nombres desconocidos");
  vibrate("LT", "suave");
  vibrate("x", "nada");  // the motor is looked at first
  vibrate("lt", "Suave");
  run_commands();
  EXPECT_TRUE(att.injector->packets().empty());
  EXPECT_TRUE(att.take_events().empty());
  EXPECT_EQ(answers(),
            (std::vector<std::string>{"error: motor desconocido: LT", "error: motor desconocido: x",
                                      "error: patrón desconocido: Suave"}));
  EXPECT_TRUE(test::log_after("prueba: nombres desconocidos").empty());
}

TEST_F(HapticsFixture, AFailedStepEndsThePatternAtOnce) {
  struct Case {
    test::PacketFate second;
    const char* error;
  } cases[] = {
      {{test::PacketFate::silent, 0, ""}, "sin completion del servidor en 2 s"},
      {{test::PacketFate::complete, -32, ""}, "el mando rechazó el 0x09 (status -32)"},
      {{test::PacketFate::refuse_injection, 0, "enlace roto"}, "enlace roto"},
  };
  for (const auto& c : cases) {
    // A fresh harness per case keeps scripts, queues and the timeline apart; the reused log marker
    // works because log_after keeps only what follows the last occurrence.
    HapticsHarness f;
    app_log("prueba: fallo de paso");
    // The empty first fate completes with status 0, so only the second packet takes the case's
    // fate.
    f.att.injector->script({{}, c.second});
    f.vibrate("lm", "pulso");
    f.run_commands();
    // The first packet, and the second when it was sent at all; never the stop packet.
    const std::size_t sent = c.second.kind == test::PacketFate::refuse_injection ? 1u : 2u;
    EXPECT_EQ(f.att.injector->packets().size(), sent) << c.error;
    // Only the first step's event is published; the failing step publishes none, even when its
    // packet was sent.
    EXPECT_EQ(f.att.take_events().size(), 1u) << c.error;
    EXPECT_EQ(f.answers(), (std::vector<std::string>{std::string("error: ") + c.error}));
    EXPECT_EQ(test::log_after("prueba: fallo de paso"),
              (std::vector<std::string>{
                  std::string("háptica por el puente: motor lm (bit de máscara 0x02), patrón "
                              "pulso: falló: ") +
                  c.error}));
  }
}

// A rumble is one packet with mask 0x0F carrying all four levels (100 is 0x64), waits 1000 ms for
// completion and is followed by no pause.
TEST_F(HapticsFixture, RumbleSendsOnePacketWithAllFourMotors) {
  rumble({100, 5, 0, 0});
  run_commands();
  EXPECT_EQ(att.timeline->snapshot(),
            (std::vector<std::string>{"packet 09 00 01 09 00 0F 64 05 00 00 FF 00 EB"}));
  EXPECT_EQ(att.injector->waits(), (std::vector<std::chrono::milliseconds>{1000ms}));
  EXPECT_EQ(att.take_events(),
            (std::vector<std::string>{R"(haptic {"lt":100,"rt":5,"lm":0,"rm":0})"}));
  EXPECT_EQ(answers(), (std::vector<std::string>{"info: niveles"}));
}

// A failed rumble publishes no event; the timeout text says 1 s, matching the rumble's 1000 ms
// wait.
TEST_F(HapticsFixture, RumbleFailures) {
  struct Case {
    test::PacketFate fate;
    const char* answer;
  } cases[] = {
      {{test::PacketFate::silent, 0, ""}, "error: sin completion del servidor en 1 s"},
      {{test::PacketFate::complete, -2, ""}, "error: el mando rechazó el 0x09 (status -2)"},
      {{test::PacketFate::refuse_injection, 0, "correlación (háptica): DuplicateSeqnum(7)"},
       "error: correlación (háptica): DuplicateSeqnum(7)"},
  };
  for (const auto& c : cases) {
    HapticsHarness f;
    f.att.injector->script({c.fate});
    f.rumble({1, 2, 3, 4});
    f.run_commands();
    EXPECT_TRUE(f.att.take_events().empty()) << c.answer;
    EXPECT_EQ(f.answers(), (std::vector<std::string>{c.answer}));
  }
}

// While the pattern plays, the three queued rumbles collapse to the newest: the older two are
// answered "sustituido" without a packet, and only level 30 (0x1E) is sent, as the third packet.
TEST_F(HapticsFixture, QueuedRumblesBehindAPatternKeepOnlyTheNewest) {
  vibrate("lt", "rafaga");
  rumble({10, 0, 0, 0});
  rumble({20, 0, 0, 0});
  rumble({30, 0, 0, 0});
  run_commands();
  auto packets = att.injector->packets();
  ASSERT_EQ(packets.size(), 3u);  // the pattern's two, then one rumble
  EXPECT_EQ(test::hex(packets[2]), "09 00 03 09 00 0F 1E 00 00 00 FF 00 EB");
  EXPECT_EQ(answers(), (std::vector<std::string>{"info: GIP 0x09, bit 0x08", "info: sustituido",
                                                 "info: sustituido", "info: niveles"}));
}

// The first two rumbles, both ahead of the vibrate, collapse into the second (50 is 0x32), which
// plays before the pattern; "rafaga" on rt is one step at 100 and a stop, and the last rumble (60
// is 0x3C) plays afterwards on its own.
TEST_F(HapticsFixture, ARumbleAheadOfAVibrateIsPlayedFirst) {
  rumble({0, 0, 40, 40});
  rumble({0, 0, 50, 50});
  vibrate("rt", "rafaga");
  rumble({0, 0, 60, 60});  // stays queued behind the vibrate command
  run_commands();
  auto packets = att.injector->packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(test::hex(packets[0]), "09 00 01 09 00 0F 00 00 32 32 FF 00 EB");
  EXPECT_EQ(test::hex(packets[1]), "09 00 02 09 00 04 00 64 00 00 FF 00 EB");
  EXPECT_EQ(test::hex(packets[2]), "09 00 03 09 00 04 00 00 00 00 FF 00 EB");
  EXPECT_EQ(test::hex(packets[3]), "09 00 04 09 00 0F 00 00 3C 3C FF 00 EB");
  EXPECT_EQ(answers(), (std::vector<std::string>{"info: sustituido", "info: niveles",
                                                 "info: GIP 0x09, bit 0x04", "info: niveles"}));
}

// A rumble taken ahead of a vibrate reports its missing completion as plain "sin completion",
// without the seconds, and the pattern still plays both of its packets.
TEST_F(HapticsFixture, ARumbleAheadOfAVibrateWithoutCompletionSaysSo) {
  att.injector->script({{test::PacketFate::silent, 0, ""}});
  rumble({1, 1, 1, 1});
  vibrate("lm", "rafaga");
  run_commands();
  EXPECT_EQ(att.injector->packets().size(), 3u);
  EXPECT_EQ(answers(),
            (std::vector<std::string>{"error: sin completion", "info: GIP 0x09, bit 0x02"}));
}

// 32 patterns of 8 packets each make 256 packets; the sequence byte runs 1 to 255 and wraps to 0
// on the last one.
TEST_F(HapticsFixture, The256thPacketCarriesSequenceZero) {
  for (int i = 0; i < 32; ++i) vibrate("rm", "pulso");  // 8 packets each
  run_commands();
  auto packets = att.injector->packets();
  ASSERT_EQ(packets.size(), 256u);
  EXPECT_EQ(packets[0][2], 1);
  EXPECT_EQ(packets[254][2], 255);
  EXPECT_EQ(packets[255][2], 0);
}

// Closing only the request queue ends the task before it takes the queued command, so no packet is
// sent and the dropped reply reads "none".
TEST_F(HapticsFixture, ClosingTheRequestQueueEndsTheTaskLeavingCommandsUnanswered) {
  vibrate("lt", "suave");
  { auto closing = std::move(requests.first); }
  HapticsLink link = att.link();
  bool done = test::run_async([&]() -> asio::awaitable<void> {
    co_await haptics_task(std::move(commands.second), std::move(requests.second), link, att.state,
                          TOKEN);
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(att.injector->packets().empty());
  EXPECT_EQ(answers(), (std::vector<std::string>{"none"}));
}

// Server requests through the task's request queue, which is closed here once they are queued.
struct RequestHarness : HapticsHarness {
  // Every request from this helper uses 200 ms on, 100 ms off, mask 0x03 and repeat 0; only the
  // id, mode and levels vary.
  void request(std::uint32_t id, std::uint8_t mode, MotorLevels levels = {0, 0, 50, 50}) {
    HapticRequest r;
    r.token = TOKEN;
    r.id = id;
    r.levels = levels;
    r.on_ms = 200;
    r.off_ms = 100;
    r.mask = 0x03;
    r.repeat = 0;
    r.mode = mode;
    ASSERT_TRUE(requests.first.send(r));
  }
  // The mirror of run_commands: here the command queue stays open and the closed request queue
  // ends the task.
  void run_requests() {
    { auto closing = std::move(requests.first); }
    HapticsLink link = att.link();
    bool done = test::run_async([&]() -> asio::awaitable<void> {
      co_await haptics_task(std::move(commands.second), std::move(requests.second), link, att.state,
                            TOKEN);
    });
    ASSERT_TRUE(done);
  }
};

struct HapticsRequestFixture : ::testing::Test, RequestHarness {};

// With mode 0 and repeat 1 the pattern is two on/off cycles, four steps. Each step is reported
// after its completion and before its pause, and the final step is marked last with no pause after
// it. A foreign token gives result -1 at step 0 without a packet; a silent first packet gives
// result -3 at step 1 and ends the request.
TEST(HapticsTaskRequests, EachRequestIsPlayedAndReported) {
  struct Case {
    const char* name;
    std::uint32_t token;
    std::vector<test::PacketFate> fates;
    std::vector<std::string> want;
  } cases[] = {
      {"pattern",
       TOKEN,
       {},
       {"packet 09 00 01 09 00 03 00 00 32 32 FF 00 EB", "report #6 result 0 step 1", "sleep 200",
        "packet 09 00 02 09 00 03 00 00 00 00 FF 00 EB", "report #6 result 0 step 2", "sleep 100",
        "packet 09 00 03 09 00 03 00 00 32 32 FF 00 EB", "report #6 result 0 step 3", "sleep 200",
        "packet 09 00 04 09 00 03 00 00 00 00 FF 00 EB", "report #6 result 0 step 4 last"}},
      {"foreign token", TOKEN + 1, {}, {"report #6 result -1 step 0 last"}},
      {"no completion",
       TOKEN,
       {{test::PacketFate::silent, 0, ""}},
       {"packet 09 00 01 09 00 03 00 00 32 32 FF 00 EB", "report #6 result -3 step 1 last"}},
  };
  for (const auto& c : cases) {
    RequestHarness f;
    f.att.injector->script(c.fates);
    HapticRequest r;
    r.token = c.token;
    r.id = 6;
    r.levels = {0, 0, 50, 50};
    r.on_ms = 200;
    r.off_ms = 100;
    r.mask = 0x03;
    r.repeat = 1;
    r.mode = 0;
    ASSERT_TRUE(f.requests.first.send(r));
    f.run_requests();
    EXPECT_EQ(f.att.timeline->snapshot(), c.want) << c.name;
    // Every report carries the task's token, even the one answering a foreign-token request.
    for (const auto& report : f.att.server->reports()) EXPECT_EQ(report.token, TOKEN) << c.name;
  }
}

// Of three queued mode-1 requests only the newest plays, at 70 (0x46); the older two are reported
// first with result 1, step 0 and all-zero levels.
TEST_F(HapticsRequestFixture, QueuedHoldsKeepOnlyTheNewest) {
  request(1, 1);
  request(2, 1);
  request(3, 1, {0, 0, 70, 70});
  run_requests();
  EXPECT_EQ(
      att.timeline->snapshot(),
      (std::vector<std::string>{"report #1 result 1 step 0 last", "report #2 result 1 step 0 last",
                                "packet 09 00 01 09 00 03 00 00 46 46 FF 00 EB",
                                "report #3 result 0 step 1 last"}));
  auto reports = att.server->reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].levels, (MotorLevels{0, 0, 0, 0}));
  EXPECT_EQ(reports[0].token, TOKEN);
  EXPECT_EQ(reports[2].levels, (MotorLevels{0, 0, 70, 70}));
}

// Hold 1 is superseded by hold 2, which plays; pattern 3 (repeat 0) is one on step, a 200 ms pause
// and an off step; hold 4, queued behind it, then plays alone. A mode-1 request gets a single step
// marked last, with no pause.
TEST_F(HapticsRequestFixture, AHoldFollowedByAPatternPlaysBoth) {
  request(1, 1);
  request(2, 1);
  request(3, 0);
  request(4, 1);  // stays queued behind the pattern, then is played on its own
  run_requests();
  EXPECT_EQ(
      att.timeline->snapshot(),
      (std::vector<std::string>{
          "report #1 result 1 step 0 last", "packet 09 00 01 09 00 03 00 00 32 32 FF 00 EB",
          "report #2 result 0 step 1 last", "packet 09 00 02 09 00 03 00 00 32 32 FF 00 EB",
          "report #3 result 0 step 1", "sleep 200", "packet 09 00 03 09 00 03 00 00 00 00 FF 00 EB",
          "report #3 result 0 step 2 last", "packet 09 00 04 09 00 03 00 00 32 32 FF 00 EB",
          "report #4 result 0 step 1 last"}));
}

// The two-packet "rafaga" and the one-packet request together number 1, 2 and 3, whichever the
// task handles first.
TEST_F(HapticsRequestFixture, CommandsAndRequestsShareOneSequenceCounter) {
  vibrate("lm", "rafaga");
  request(9, 1);
  HapticsLink link = att.link();
  // Taken out of replies so answers() is not used; the driver awaits this reply itself.
  auto reply = std::move(replies.back());
  replies.pop_back();
  std::optional<Result<std::string>> answer;
  // Both queues stay open until both items are handled, whichever the task takes first.
  auto driver = [&]() -> asio::awaitable<void> {
    answer = co_await reply.recv();
    // Polls for the request's report at most 1000 times at 1 ms each before closing both queues,
    // so a missing report cannot keep the test waiting forever.
    for (int i = 0; i < 1000 && att.server->reports().empty(); ++i) co_await test::sleep_for(1ms);
    { auto closing = std::move(commands.first); }
    { auto closing = std::move(requests.first); }
  };
  bool done = test::run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs the task and the driver together and finishes only when both have
    // finished.
    co_await (haptics_task(std::move(commands.second), std::move(requests.second), link, att.state,
                           TOKEN) &&
              driver());
  });
  ASSERT_TRUE(done);
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(att.server->reports().size(), 1u);
  auto packets = att.injector->packets();
  ASSERT_EQ(packets.size(), 3u);
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i][2], i + 1) << i;
}

}  // namespace
}  // namespace tarvellon
