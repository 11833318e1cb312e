#include "host/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

TEST(LogLine, FormatsUtcTimeOfDay) {
  struct Case {
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "00:00:00.000Z x"},
      {(7 * 3600 + 4 * 60 + 5) * 1000LL + 9, "07:04:05.009Z x"},
      {86399999, "23:59:59.999Z x"},
      {86400000, "00:00:00.000Z x"},
      {1'700'000'000'123LL, "22:13:20.123Z x"},
      {-5, "00:00:00.000Z x"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.ms, "x"), c.want) << c.ms;
}

TEST(Log, WritesFileAndKeepsLastSixtyLines) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  for (int i = 1; i <= 61; ++i) app_log("linea " + std::to_string(i));
  app_log("dos\nlineas");

  std::string file = test::read_file(dir.path() + "/Tarvellon/tarvellon-puente.log");
  // 62 calls, one of them holding a line feed: 63 physical lines, all kept.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 63);
  EXPECT_NE(file.find("Z linea 1\n"), std::string::npos);

  auto recent = recent_log();
  ASSERT_EQ(recent.size(), RECENT_LOG_LINES);
  EXPECT_EQ(recent.front().substr(14), "linea 3");
  EXPECT_EQ(recent.back().substr(14), "dos\nlineas");
}

// A limiter writing into a vector on a clock the test moves.
struct LimiterRig {
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  PeerLogLimiter limiter{[this](std::string t) { lines.push_back(std::move(t)); },
                         [this] { return now; }};
  void advance(std::chrono::milliseconds d) { now += d; }
};

TEST(PeerLog, SameKindIsShownAFewTimesPerWindowThenCountedInOneLine) {
  LimiterRig rig;
  for (int i = 1; i <= 12; ++i) rig.limiter.log("k", "texto " + std::to_string(i));
  EXPECT_EQ(rig.lines,
            (std::vector<std::string>{"texto 1", "texto 2", "texto 3", "texto 4", "texto 5"}));
  // Still inside the window: held back, nothing written.
  rig.advance(std::chrono::milliseconds(999));
  rig.limiter.log("k", "texto 13");
  EXPECT_EQ(rig.lines.size(), PEER_LOG_BURST);
  // The window has passed: the count of the held lines comes first, then the new line.
  rig.advance(std::chrono::milliseconds(1));
  rig.limiter.log("k", "texto 14");
  EXPECT_EQ(std::vector<std::string>(rig.lines.begin() + 5, rig.lines.end()),
            (std::vector<std::string>{"texto 13 (8 more)", "texto 14"}));
  // Nothing held: flushing writes nothing.
  rig.limiter.flush();
  EXPECT_EQ(rig.lines.size(), 7u);
}

TEST(PeerLog, KindsHaveTheirOwnShareWithinACapOverAll) {
  LimiterRig rig;
  // Six kinds, six lines each within one window: five of each would be shown, but all kinds
  // together stop at the overall cap.
  for (int round = 0; round < 6; ++round)
    for (int k = 0; k < 6; ++k) rig.limiter.log("k" + std::to_string(k), "k" + std::to_string(k));
  EXPECT_EQ(rig.lines.size(), PEER_LOG_TOTAL);
  rig.limiter.flush();
  std::size_t held = 0;
  for (std::size_t i = PEER_LOG_TOTAL; i < rig.lines.size(); ++i) {
    const std::string& l = rig.lines[i];
    ASSERT_TRUE(l.ends_with(" more)")) << l;
    held += std::stoul(l.substr(l.find('(') + 1));
  }
  EXPECT_EQ(held, 36u - PEER_LOG_TOTAL);
}

TEST(PeerLog, AFloodGrowsTheLogByAFewLinesPerSecond) {
  // 200 000 lines over 20 s of one kind, and of another kind every 100th: at most the burst
  // and one count line per kind and window get through.
  LimiterRig rig;
  std::size_t bytes = 0;
  constexpr int CALLS = 200'000;
  for (int i = 0; i < CALLS; ++i) {
    rig.now += std::chrono::microseconds(100);
    rig.limiter.log("malformado", "0x41 malformado del servidor: se ignora");
    if (i % 100 == 0) rig.limiter.log("otro", "otra línea #" + std::to_string(i));
  }
  rig.limiter.flush();
  for (const auto& l : rig.lines) bytes += l.size() + 15;  // time stamp and line feed
  const std::size_t seconds = 20;
  EXPECT_LE(rig.lines.size(), seconds * 2 * (PEER_LOG_BURST + 1) + 2);
  EXPECT_LE(bytes / seconds, 3000u);
}

TEST(PeerLog, ProcessWideLimiterWritesThroughTheLog) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  // Whatever earlier cases in this process held back is written first and left out.
  flush_peer_log();
  const std::string path = dir.path() + "/Tarvellon/tarvellon-puente.log";
  const std::size_t before = test::read_file(path).size();
  for (int i = 0; i < 50; ++i) peer_log("prueba-limitador", "prueba: limitada");
  flush_peer_log();
  const std::string file = test::read_file(path).substr(before);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 6);
  EXPECT_NE(file.find("Z prueba: limitada (45 more)\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace tarvellon
