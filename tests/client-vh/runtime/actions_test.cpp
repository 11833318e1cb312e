/*
 * Tests the action layer: action_value reads one key from a semicolon-separated record,
 * apply_page_record and action_state_text fold page records into an ActionState and print it, and
 * action_task handles a channel of page and server commands against a test::FakeAttachment.
 * ActionHarness queues all commands first, drops the sender and runs the task until the closed
 * queue ends it. Afterwards the fake's timeline, replies, reports, events and injected packets are
 * compared with what each command should cause. Each run announces the starting state with tag 0;
 * server commands are answered under their own tag, and page records are announced under tag 0
 * without raising events.
 */
#include "runtime/actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "haptics_fakes.hpp"
#include "support/async_run.hpp"

namespace tarvellon {
namespace {

// Passed to action_task and expected in every reply and report it sends.
constexpr std::uint32_t TOKEN = 0x51;
// State text before any record is applied, exactly as action_state_text prints a default
// ActionState.
const std::string INITIAL =
    "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge";

TEST(ActionValue, FirstMatchingPieceTrimmed) {
  struct Case {
    const char* record;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"vibration.motor=rt", "vibration.motor", "rt"},
      {"  vibration.motor =  RT ;x=1", "vibration.motor", "RT"},
      {"a=1;a=2", "a", "1"},
      {"a;a=2", "a", "2"},  // a piece without "=" never matches
      {"a", "a", std::nullopt},
      {"k=v=w", "k", "v=w"},  // split at the first "="
      {"k=", "k", ""},
      {"x=1;;y=2", "y", "2"},
      {"ab=1", "a", std::nullopt},
      {"", "a", std::nullopt},
      {"\u00a0k\u2003=\tv\u00a0", "k", "v"},  // Unicode white space is trimmed too
  };
  // A key matches only a whole trimmed name, so "ab=1" gives nothing for "a"; values are trimmed
  // but keep their case, as "RT" shows.
  for (const auto& c : cases) EXPECT_EQ(action_value(c.record, c.key), c.want) << c.record;
}

TEST(ActionState, PageRecordsSetKnownFieldsLaterPiecesWin) {
  struct Case {
    const char* record;
    const char* want;
  } cases[] = {
      {"", "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge"},
      {"vibration.available=0;vibration.via=windows",
       "vibration.motor=lm;vibration.mode=off;vibration.available=0;vibration.via=windows"},
      {"vibration.motor=rt;vibration.motor=lt;vibration.mode=trig",
       "vibration.motor=lt;vibration.mode=trig;vibration.available=1;vibration.via=bridge"},
      // Page values are taken as they come, even outside the sets a server may choose from.
      {"vibration.motor=zz;other=1;vibration.available=true",
       "vibration.motor=zz;vibration.mode=off;vibration.available=0;vibration.via=bridge"},
      {"vibration.available = 1 ;vibration.mode",
       "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge"},
  };
  // Each record starts from a default ActionState, so untouched fields show their defaults. Any
  // available value other than "1" stores 0, as "true" shows, and unknown keys or pieces without
  // "=" change nothing.
  for (const auto& c : cases) {
    ActionState s;
    apply_page_record(s, c.record);
    EXPECT_EQ(action_state_text(s), c.want) << c.record;
  }
}

// The action task over a fake attachment, with its commands queued before it starts; the queue
// is closed so the task ends once they are handled.
struct ActionHarness {
  test::FakeAttachment att;
  std::pair<async::Channel<ActionCommand>::Sender, async::Channel<ActionCommand>::Receiver> queue =
      async::Channel<ActionCommand>::make();

  void page(std::string text) {
    ASSERT_TRUE(queue.first.send(ActionCommand{ActionCommand::FromPage{std::move(text)}}));
  }
  void server(std::string text, std::uint32_t tag) {
    ASSERT_TRUE(queue.first.send(ActionCommand{ActionCommand::FromServer{std::move(text), tag}}));
  }
  void run() {
    { auto closing = std::move(queue.first); }
    HapticsLink link = att.link();
    // run_async reports whether the coroutine finished; false means the task never ended.
    bool done = test::run_async([&]() -> asio::awaitable<void> {
      co_await action_task(std::move(queue.second), link, att.state, TOKEN);
    });
    ASSERT_TRUE(done);
  }
};

// Gives TEST_F a gtest fixture carrying the harness members.
struct ActionFixture : ::testing::Test, ActionHarness {};

TEST_F(ActionFixture, AnnouncesTheInitialStateAtStart) {
  run();
  auto replies = att.server->replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (wire::ActionReply{TOKEN, 0, INITIAL}));
}

TEST_F(ActionFixture, PageRecordsAreAnnouncedWithoutEvents) {
  page("vibration.available=0;vibration.via=windows");
  page("nothing.known=1");
  run();
  const std::string changed =
      "vibration.motor=lm;vibration.mode=off;vibration.available=0;vibration.via=windows";
  // One announcement per page record, including the second record that changes nothing known.
  EXPECT_EQ(att.timeline->snapshot(),
            (std::vector<std::string>{"reply #0 " + INITIAL, "reply #0 " + changed,
                                      "reply #0 " + changed}));
  EXPECT_TRUE(att.take_events().empty());
}

TEST(ActionTask, ServerRequestsSetStateAndAreAnswered) {
  struct Case {
    const char* text;
    std::vector<std::string> events;
    std::string reply;
  } cases[] = {
      {"vibration.motor=rt",
       {R"(action {"motor":"rt"})"},
       "vibration.motor=rt;vibration.mode=off;vibration.available=1;vibration.via=bridge"},
      {"vibration.motor = RT", {}, INITIAL + ";error=unknown-action"},
      {"vibration.mode=main;vibration.motor=lt",
       {R"(action {"motor":"lt"})", R"(action {"mode":"main"})"},
       "vibration.motor=lt;vibration.mode=main;vibration.available=1;vibration.via=bridge"},
      {"sticks.reset", {R"(action {"reset":true})"}, INITIAL},
      {" sticks.reset =1;sticks.reset", {R"(action {"reset":true})"}, INITIAL},
      {"vibration.pattern=loud", {}, INITIAL + ";error=unknown-action"},
      {"vibration.motor=rm;vibration.motor=lt",
       {R"(action {"motor":"rm"})"},
       "vibration.motor=rm;vibration.mode=off;vibration.available=1;vibration.via=bridge"},
      {"vibration.motor=x;vibration.mode=trig",
       {R"(action {"mode":"trig"})"},
       "vibration.motor=lm;vibration.mode=trig;vibration.available=1;vibration.via=bridge"},
      {"", {}, INITIAL + ";error=unknown-action"},
  };
  // A fresh harness per case, so replies[0] is the start announcement and replies[1] the answer
  // tagged 7.
  for (const auto& c : cases) {
    ActionHarness h;
    h.server(c.text, 7);
    h.run();
    EXPECT_EQ(h.att.take_events(), c.events) << c.text;
    auto replies = h.att.server->replies();
    ASSERT_EQ(replies.size(), 2u) << c.text;
    // In these cases server values are matched exactly ("RT" with spaces is refused), a repeated
    // key keeps its first value, an unknown value for a known key is skipped without error, and
    // motor events come before mode events whatever the text order.
    EXPECT_EQ(replies[1], (wire::ActionReply{TOKEN, 7, c.reply})) << c.text;
    // None of these requests injects a packet.
    EXPECT_TRUE(h.att.injector->packets().empty()) << c.text;
  }
}

TEST_F(ActionFixture, APatternRequestPlaysOnTheCurrentMotorThenReplies) {
  server("vibration.pattern=burst", 7);
  run();
  // The pattern runs between the start announcement and the reply. Each step's packet is followed
  // by its report, a sleep of 120 separates the two steps, and the second step turns the motor off
  // and is marked last.
  EXPECT_EQ(
      att.timeline->snapshot(),
      (std::vector<std::string>{
          "reply #0 " + INITIAL, "packet 09 00 01 09 00 02 00 00 64 00 FF 00 EB",
          "report #7 result 0 step 1", "sleep 120", "packet 09 00 02 09 00 02 00 00 00 00 FF 00 EB",
          "report #7 result 0 step 2 last", "reply #7 " + INITIAL}));
  EXPECT_EQ(att.take_events(),
            (std::vector<std::string>{R"(action {"pattern":"rafaga"})",
                                      R"(haptic {"lt":0,"rt":0,"lm":100,"rm":0})",
                                      R"(haptic {"lt":0,"rt":0,"lm":0,"rm":0})"}));
  auto reports = att.server->reports();
  ASSERT_EQ(reports.size(), 2u);
  // Each report carries the token, the request tag 7, result 0, the four levels of the haptic
  // event and the step number.
  EXPECT_EQ(reports[0], (wire::VibrationReport{TOKEN, 7, 0, {0, 0, 100, 0}, 1, false}));
  EXPECT_EQ(reports[1], (wire::VibrationReport{TOKEN, 7, 0, {0, 0, 0, 0}, 2, true}));
}

TEST_F(ActionFixture, PatternsUseTheMotorSetBeforeAndTheTasksOwnCounter) {
  // The motor set in the first part of this request already applies to the pattern in the same
  // request.
  server("vibration.motor=rt;vibration.pattern=soft", 1);
  page("vibration.motor=zz");  // not a motor: patterns fall back to the left main motor
  server("vibration.pattern=strong", 2);
  run();
  auto packets = att.injector->packets();
  // Two packets per pattern; the third byte counts 1 to 4 across both patterns, so the counter
  // belongs to the task and is not restarted for each pattern.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(test::hex(packets[0]), "09 00 01 09 00 04 00 23 00 00 FF 00 EB");
  EXPECT_EQ(test::hex(packets[1]), "09 00 02 09 00 04 00 00 00 00 FF 00 EB");
  EXPECT_EQ(test::hex(packets[2]), "09 00 03 09 00 02 00 00 64 00 FF 00 EB");
  EXPECT_EQ(test::hex(packets[3]), "09 00 04 09 00 02 00 00 00 00 FF 00 EB");
}

TEST_F(ActionFixture, AFailedPatternStepEndsThePatternButNotTheReply) {
  // The injector's first packet gets no answer, so the first pattern step fails.
  att.injector->script({{test::PacketFate::silent, 0, ""}});
  server("vibration.pattern=pulse", 9);
  run();
  // The failed step is reported with result -3 and marked last, ending the pattern, and the reply
  // under tag 9 still follows.
  EXPECT_EQ(att.timeline->snapshot(),
            (std::vector<std::string>{"reply #0 " + INITIAL,
                                      "packet 09 00 01 09 00 02 00 00 64 00 FF 00 EB",
                                      "report #9 result -3 step 1 last", "reply #9 " + INITIAL}));
  EXPECT_EQ(att.take_events(), (std::vector<std::string>{R"(action {"pattern":"pulso"})"}));
}

TEST_F(ActionFixture, FailedWritesAreDroppedAndTheTaskGoesOn) {
  // Every write to the server fails, which covers the start announcement, the replies and any
  // reports.
  att.server->fail_writes("broken pipe");
  server("vibration.motor=lt", 3);
  server("vibration.mode=trig", 4);
  run();
  // Both requests still take effect, so a failed write neither stops the task nor skips later
  // commands.
  EXPECT_EQ(att.take_events(),
            (std::vector<std::string>{R"(action {"motor":"lt"})", R"(action {"mode":"trig"})"}));
}

}  // namespace
}  // namespace tarvellon
