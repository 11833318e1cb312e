/*
 * Exercises the latency bookkeeping. take_latency_stats turns the sample window and clock estimate
 * into LatencyStats, and update_clock_offset keeps the best recent clock estimate.
 * note_in_completion and record_input_latency pair local transfer completions with server
 * timestamps to make samples. latency_task sends probes and reports over a link. Most tests build
 * a LatencyState by hand, call one function, and compare the result and the state left behind
 * against table rows. The task tests swap the link for a closure that records every body and fails
 * at a chosen message, so the order of probes and reports reads as a string of 'P' and 'R'.
 */
#include "runtime/latency.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/async_run.hpp"
#include "support/page_events.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// A state with a clock estimate (offset 0) and the given sample values, all taken at `at`.
LatencyState with_samples(const std::vector<std::uint32_t>& values, std::uint64_t at = 10'000'000) {
  LatencyState s;
  // The rtt 800 and offset -25 set here reappear as the fifth and sixth fields of every expected
  // LatencyStats in the next test.
  s.clock = ClockEstimate{at, 800, -25};
  for (auto v : values) s.samples.push_back({at, v});
  return s;
}

// Rows read {count, median, p95, max, rtt, offset, completions}, the same order latency_event_json
// prints below. With 10..40 the median is 30, the upper of the two middle values, and p95 is 40.
// With 100..120 the median is 110 and p95 is 119. The 70,000-sample row caps the count at 65535
// while max still finds the single 9000.
TEST(LatencyStats, RanksOfTheWindow) {
  std::vector<std::uint32_t> ascending21;
  // Built ascending and fed reversed, so the ranks only come out right if the values are sorted
  // rather than taken in arrival order.
  for (std::uint32_t i = 0; i < 21; ++i) ascending21.push_back(100 + i);
  std::vector<std::uint32_t> many(70'000, 7);
  many[123] = 9000;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
    LatencyStats want;
  } cases[] = {
      {"one sample", {555}, {1, 555, 555, 555, 800, -25, 0}},
      {"four samples", {40, 10, 30, 20}, {4, 30, 40, 40, 800, -25, 0}},
      {"two samples: the median is the larger", {9, 3}, {2, 9, 9, 9, 800, -25, 0}},
      {"21 samples", {ascending21.rbegin(), ascending21.rend()}, {21, 110, 119, 120, 800, -25, 0}},
      {"more than 65535", many, {65535, 7, 7, 9000, 800, -25, 0}},
  };
  for (const auto& c : cases) {
    LatencyState s = with_samples(c.values);
    // Taking stats at the very instant the samples were stamped gives each sample age 0, so
    // nothing is pruned.
    auto stats = take_latency_stats(s, 10'000'000);
    ASSERT_TRUE(stats) << c.what;
    EXPECT_EQ(*stats, c.want) << c.what;
  }
}

// The window is 5,000,000 µs and inclusive. At tick 6,000,001, the sample at 1,000,001 is exactly
// that old and stays. The one at 1,000,000 is removed from the state for good, not just skipped.
TEST(LatencyStats, TickTakesCompletionsAndDropsOldSamplesForGood) {
  LatencyState s = with_samples({});
  s.samples.push_back({1'000'000, 70});  // age 5,000,001 at the tick: out
  s.samples.push_back({1'000'001, 80});  // age exactly 5,000,000: in
  s.samples.push_back({5'000'000, 90});
  s.in_completions = 12;
  s.clock->rtt = 0x1'0000'0005;  // larger than 32 bits: reported as the maximum
  auto stats = take_latency_stats(s, 6'000'001);
  ASSERT_TRUE(stats);
  // The kept samples are 80 and 90, so the median of two is the larger, 90. The 12 completions are
  // handed over in the stats and zeroed in the state.
  EXPECT_EQ(*stats, (LatencyStats{2, 90, 90, 90, 0xFFFFFFFF, -25, 12}));
  EXPECT_EQ(s.in_completions, 0u);
  EXPECT_EQ(s.samples.size(), 2u);

  // Everything aged out: nothing to report, but the completions were still taken.
  s.in_completions = 3;
  EXPECT_FALSE(take_latency_stats(s, 20'000'000));
  EXPECT_EQ(s.in_completions, 0u);
  EXPECT_TRUE(s.samples.empty());

  // No clock estimate: nothing, and the completions wait for the next tick.
  LatencyState fresh;
  fresh.in_completions = 4;
  fresh.samples.push_back({1, 5});
  // Without a clock nothing is reported and in_completions stays 4, so completions are only
  // consumed by a tick that can actually report.
  EXPECT_FALSE(take_latency_stats(fresh, 2));
  EXPECT_EQ(fresh.in_completions, 4u);
}

// Each reply gives rtt = now - probe and offset = probe + rtt/2 - server. For example, probe 1000,
// server 50,000 and now 1400 give rtt 400 and offset 1000+200-50,000. A probe time later than now
// is ignored. A later reply replaces the estimate only with a strictly smaller rtt, or once the
// kept estimate is at least 60,000,000 µs old: 60,001,400 - 1400 replaces, one microsecond less
// keeps.
TEST(ClockOffset, KeepsTheBestYoungEstimate) {
  struct Step {
    std::uint64_t probe, server, now;
  };
  struct Case {
    const char* what;
    std::vector<Step> replies;
    std::optional<ClockEstimate> want;
  } cases[] = {
      {"first reply", {{1000, 50'000, 1400}}, ClockEstimate{1400, 400, 1000 + 200 - 50'000}},
      {"odd round trip halves down", {{1000, 0, 1003}}, ClockEstimate{1003, 3, 1001}},
      {"echo from the future", {{2000, 5, 1999}}, std::nullopt},
      {"future echo keeps the estimate",
       {{1000, 0, 1400}, {3000, 9, 2000}},
       ClockEstimate{1400, 400, 1200}},
      {"smaller round trip replaces",
       {{1000, 0, 1400}, {2000, 0, 2100}},
       ClockEstimate{2100, 100, 2050}},
      {"equal round trip keeps",
       {{1000, 0, 1400}, {2000, 0, 2400}},
       ClockEstimate{1400, 400, 1200}},
      {"larger round trip at 59,999,999 keeps",
       {{1000, 0, 1400}, {1400, 0, 60'001'399}},
       ClockEstimate{1400, 400, 1200}},
      {"larger round trip at 60 s replaces",
       {{1000, 0, 1400}, {1400, 0, 60'001'400}},
       ClockEstimate{60'001'400, 60'000'000, 30'001'400}},
      {"server clock far ahead",
       {{10, 1'000'000'000'000, 20}},
       ClockEstimate{20, 10, 15 - 1'000'000'000'000}},
  };
  for (const auto& c : cases) {
    std::optional<ClockEstimate> clock;
    for (const auto& r : c.replies) update_clock_offset(clock, r.probe, r.server, r.now);
    EXPECT_EQ(clock, c.want) << c.what;
  }
}

// latency = completion time - (server time + offset), clamped to 0 below and 0xFFFFFFFF above. For
// example, offset 1000, server 4000 and completion 5000 give 0. A sample needs both a clock and a
// pointer noted by note_in_completion. Its 'at' is the time passed to record_input_latency (5100),
// not the completion time.
TEST(InputLatency, SamplesFromRecentCompletions) {
  // Only the value's identity matters here; P + 1 stands for a transfer that was never noted.
  constexpr std::uint64_t P = 0x54524C4B00000010;
  struct Case {
    const char* what;
    bool clock;
    std::int64_t offset;
    std::uint64_t pointer;
    std::uint64_t server;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"server time plus offset", true, 1000, P, 4000, 5000 - (4000 + 1000)},
      {"local arrival before the server's time", true, 0, P, 6000, 0},
      {"exactly on time", true, 0, P, 5000, 0},
      {"more than 32 bits", true, -0x2'0000'0000, P, 0, 0xFFFFFFFF},
      {"unknown transfer", true, 0, P + 1, 4000, std::nullopt},
      {"no clock yet", false, 0, P, 4000, std::nullopt},
  };
  for (const auto& c : cases) {
    LatencyState s;
    if (c.clock) s.clock = ClockEstimate{0, 10, c.offset};
    note_in_completion(s, P, 5000);
    record_input_latency(s, c.pointer, c.server, 5100);
    if (!c.want) {
      EXPECT_TRUE(s.samples.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(s.samples.size(), 1u) << c.what;
    EXPECT_EQ(s.samples[0].latency_us, *c.want) << c.what;
    EXPECT_EQ(s.samples[0].at, 5100u) << c.what;
  }
}

// The 17th note pushes pointer 100 out of recent_in, while in_completions counts all 17 notes.
TEST(InputLatency, RingKeepsTheLastSixteenAndSearchesNewestFirst) {
  LatencyState s;
  s.clock = ClockEstimate{0, 10, 0};
  for (std::uint64_t i = 0; i < 17; ++i) note_in_completion(s, 100 + i, 1000 + i);
  EXPECT_EQ(s.recent_in.size(), RECENT_IN_MAX);
  EXPECT_EQ(s.in_completions, 17u);
  record_input_latency(s, 100, 0, 2000);  // pushed out
  EXPECT_TRUE(s.samples.empty());
  record_input_latency(s, 101, 0, 2000);  // the oldest kept
  ASSERT_EQ(s.samples.size(), 1u);
  EXPECT_EQ(s.samples[0].latency_us, 1001u);

  // The search runs newest first, so a repeated pointer is matched with its 1500 completion, not
  // the older 1001.
  note_in_completion(s, 101, 1500);  // the same pointer again: the newest one counts
  record_input_latency(s, 101, 0, 2000);
  EXPECT_EQ(s.samples.back().latency_us, 1500u);

  // The counter saturates at 0xFFFFFFFF instead of wrapping to 0.
  s.in_completions = 0xFFFFFFFF;
  note_in_completion(s, 1, 3000);
  EXPECT_EQ(s.in_completions, 0xFFFFFFFFu);
}

// Inserting a sample also prunes the window, with the same inclusive 5,000,000 µs bound the tick
// uses.
TEST(InputLatency, InsertionPrunesTheWindow) {
  LatencyState s;
  s.clock = ClockEstimate{0, 10, 0};
  note_in_completion(s, 7, 100);
  record_input_latency(s, 7, 0, 1'000'000);
  record_input_latency(s, 7, 0, 6'000'000);  // first sample's age: exactly 5,000,000
  EXPECT_EQ(s.samples.size(), 2u);
  record_input_latency(s, 7, 0, 6'000'001);
  EXPECT_EQ(s.samples.size(), 2u);
  EXPECT_EQ(s.samples.front().at, 6'000'000u);
}

// windowMs is always 5000. latency_report puts the token first and the window second, then the
// stats fields in their own order.
TEST(LatencyEvent, JsonText) {
  EXPECT_EQ(latency_event_json({65535, 1200, 3400, 9000, 4294967295u, -7, 3}),
            R"({"medianUs":1200,"p95Us":3400,"maxUs":9000,"rttMinUs":4294967295,)"
            R"("samples":65535,"windowMs":5000})");
  auto r = latency_report({3, 10, 20, 30, 40, -50, 60}, 0xCAFE);
  EXPECT_EQ(r, (wire::LatencyReport{0xCAFE, 5000, 3, 10, 20, 30, 40, -50, 60}));
}

// The task against a recording link: which messages go out, in which order, and what the page
// sees. The link fails at message `fail_at` (1-based), which ends the task.
struct TaskRun {
  std::vector<wire::Bytes> sent;
  std::vector<std::string> events;
  Status result;
};

// PAGE_VISIBLE is process-wide and is put back to true after the run, so later tests see the
// default.
TaskRun run_latency_task(bool with_data, bool page_visible, std::size_t fail_at) {
  auto latency = std::make_shared<Locked<LatencyState>>();
  if (with_data) {
    latency->with([](LatencyState& s) {
      std::uint64_t now = now_us();
      s.clock = ClockEstimate{now, 321, -1234};
      s.samples.push_back({now, 50});
      s.samples.push_back({now, 70});
      s.in_completions = 9;
    });
  }
  auto [tx, page] = EventBus::make(EVENT_BUS_CAPACITY);
  SharedState state = SharedState::create(tx);
  TaskRun run{{}, {}, Status{}};
  LinkSend send = [&run, fail_at](wire::Bytes body) -> asio::awaitable<Status> {
    run.sent.push_back(std::move(body));
    // The body is recorded before the failure is returned, so the failed message still appears in
    // sent.
    if (run.sent.size() == fail_at) co_return Error("write zero");
    co_return Status{};
  };
  PAGE_VISIBLE.store(page_visible);
  bool done = test::run_async([&]() -> asio::awaitable<void> {
    run.result = co_await latency_task(latency, send, state, 0xBEEF, LatencyPacing{1ms, 5ms});
  });
  PAGE_VISIBLE.store(true);
  EXPECT_TRUE(done);
  // Any bus event not named "latency" fails the test.
  for (const auto& e : test::take_events(page)) {
    EXPECT_STREQ(e.name, "latency");
    run.events.push_back(e.data);
  }
  return run;
}

std::string kinds(const std::vector<wire::Bytes>& sent) {
  std::string out;
  // Anything that is not a probe counts as a report; the decoding checks in each test confirm it.
  for (const auto& b : sent) out += (b.at(0) == wire::MSG_CLOCK_PROBE ? 'P' : 'R');
  return out;
}

// Eight probes go out first, then one report per tick, with a probe between the fourth and fifth
// reports. The sixteenth message is a report whose send fails and ends the task, so seven reports
// were sent but only six reached the page.
TEST(LatencyTask, BurstThenReportsEveryTickAndAProbeEveryFifth) {
  TaskRun run = run_latency_task(true, true, 16);
  EXPECT_EQ(kinds(run.sent),
            "PPPPPPPP"
            "RRRRPR"
            "RR");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().text(), "write zero");
  for (const auto& body : run.sent) {
    if (body[0] == wire::MSG_CLOCK_PROBE) {
      EXPECT_TRUE(wire::decode_clock_probe(body));
      continue;
    }
    auto report = wire::decode_latency_report(body);
    ASSERT_TRUE(report);
    // Every report has the same contents: both samples were stamped at now_us() just before the
    // task started, so none ages out during the short run.
    EXPECT_EQ(report->token, 0xBEEFu);
    EXPECT_EQ(report->sample_count, 2);
    EXPECT_EQ(report->median_us, 70u);
    EXPECT_EQ(report->max_us, 70u);
    EXPECT_EQ(report->rtt_us, 321u);
    EXPECT_EQ(report->offset_us, -1234);
  }
  // The first report takes the completions noted before it; later ones find none.
  EXPECT_EQ(wire::decode_latency_report(run.sent[8])->in_completions, 9u);
  EXPECT_EQ(wire::decode_latency_report(run.sent[9])->in_completions, 0u);
  // Every report that went out was shown, but the one whose send failed.
  ASSERT_EQ(run.events.size(), 6u);
  EXPECT_EQ(run.events[0],
            R"({"medianUs":70,"p95Us":70,"maxUs":70,"rttMinUs":321,"samples":2,"windowMs":5000})");
}

// Reports still go out when PAGE_VISIBLE is false; only the page events are withheld. Failing at
// message 12 stops the run after four reports.
TEST(LatencyTask, HiddenPageStillGetsReportsSentButNoEvents) {
  TaskRun run = run_latency_task(true, false, 12);
  EXPECT_EQ(kinds(run.sent),
            "PPPPPPPP"
            "RRRR");
  EXPECT_TRUE(run.events.empty());
}

// With no clock estimate take_latency_stats yields nothing, so no report is ever built and only
// probes are sent until the tenth fails.
TEST(LatencyTask, NothingButProbesBeforeAClockReply) {
  TaskRun run = run_latency_task(false, true, 10);
  EXPECT_EQ(kinds(run.sent),
            "PPPPPPPP"
            "PP");
  EXPECT_TRUE(run.events.empty());
}

TEST(LatencyTask, AFailedProbeEndsTheBurst) {
  TaskRun run = run_latency_task(true, true, 3);
  // The burst stops at the first failed probe rather than sending all eight.
  EXPECT_EQ(kinds(run.sent), "PPP");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().text(), "write zero");
}

}  // namespace
}  // namespace tarvellon
