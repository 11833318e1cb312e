/*
 * Tests QueueOverflowLog for a queue named "peticiones" of size 8. The log counts "full" send
 * outcomes and writes summary lines through a callback, taking its time from an injected clock.
 * The rig starts its clock one hour in and moves it only by hand, so the moment of each report is
 * exact.
 */
#include "runtime/queue_overflow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using async::SendOutcome;

struct OverflowRig {
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::optional<QueueOverflowLog> log;
  OverflowRig() {
    log.emplace(
        "peticiones", 8, [this](std::string t) { lines.push_back(std::move(t)); },
        [this] { return now; });
  }
  // The clock is advanced before each note, so step spaces the notes evenly.
  void notes(SendOutcome o, int times, std::chrono::microseconds step = 0us) {
    for (int i = 0; i < times; ++i) {
      now += step;
      log->note(o);
    }
  }
};

std::string line(int n) {
  return "servidor: cola de peticiones llena (8): " + std::to_string(n) + " descartadas";
}

// A burst is written when a queued outcome follows it, at most once per interval, and whatever is
// still pending is written when the log is destroyed. Closed outcomes count for nothing. A steady
// 1 ms flood writes a line every 5001 drops: 12000 notes give 5001 + 5001 while running and 1998
// at the end. Bursts within 5 s of a report wait, so the four 10-drop bursts come out as a single
// 40.
TEST(QueueOverflowLog, DropsAreSummarisedNotLoggedOneByOne) {
  struct Case {
    const char* name;
    void (*run)(OverflowRig&);
    std::vector<std::string> before_end;  // lines while the queue's owner still runs
    std::vector<std::string> at_end;      // all lines once it has gone
  };
  const Case cases[] = {
      {"nothing dropped, nothing written",
       [](OverflowRig& r) { r.notes(SendOutcome::queued, 100); },
       {},
       {}},
      {"a burst is reported once the queue takes items again",
       [](OverflowRig& r) {
         r.notes(SendOutcome::full, 1000);
         r.notes(SendOutcome::queued, 3);
       },
       {line(1000)},
       {line(1000)}},
      {"a burst still going on is reported when its owner goes",
       [](OverflowRig& r) { r.notes(SendOutcome::full, 40); },
       {},
       {line(40)}},
      {"a closed queue is no overflow",
       [](OverflowRig& r) { r.notes(SendOutcome::closed, 40); },
       {},
       {}},
      {"a flood that never lets up is summarised once per interval",
       [](OverflowRig& r) { r.notes(SendOutcome::full, 12000, 1ms); },
       {line(5001), line(5001)},
       {line(5001), line(5001), line(1998)}},
      {"bursts that follow closely wait for the interval",
       [](OverflowRig& r) {
         r.notes(SendOutcome::full, 10);
         r.notes(SendOutcome::queued, 1);  // first burst: reported at once
         for (int i = 0; i < 4; ++i) {
           r.now += 1s;
           r.notes(SendOutcome::full, 10);
           r.notes(SendOutcome::queued, 1);
         }
         r.now += 1s;
         r.notes(SendOutcome::queued, 1);  // 5 s after the first report
       },
       {line(10), line(40)},
       {line(10), line(40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverflowRig rig;
    c.run(rig);
    EXPECT_EQ(rig.lines, c.before_end);
    // Destroying the log flushes any pending count.
    rig.log.reset();
    EXPECT_EQ(rig.lines, c.at_end);
  }
}

}  // namespace
}  // namespace tarvellon
