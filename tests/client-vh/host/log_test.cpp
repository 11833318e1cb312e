#include "host/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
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

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Log, FolderAndFileAreTheUsersAlone) {
  // The usual umask would leave both readable by everyone.
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* name;
    bool existing;
  } cases[] = {{"made by the log", false}, {"left readable by an earlier run", true}};
  for (const Case& c : cases) {
    test::TempDir dir;
    test::ScopedEnv env("LOCALAPPDATA", dir.path());
    const std::string folder = dir.path() + "/Tarvellon";
    const std::string file = folder + "/" + LOG_FILE_NAME;
    if (c.existing) {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
      std::ofstream(file) << "00:00:00.000Z antes\n";
      ::chmod(file.c_str(), 0644);
    }
    app_log("con la dirección del móvil");
    EXPECT_EQ(mode_of(folder), 0700u) << c.name;
    EXPECT_EQ(mode_of(file), 0600u) << c.name;
    EXPECT_TRUE(test::read_file(file).ends_with("Z con la dirección del móvil\n")) << c.name;
  }
  ::umask(old_umask);
}

// A log bounded at 1000 bytes in a folder of the test's own.
struct SmallLog : ::testing::Test {
  static constexpr std::uint64_t LIMIT = 1000;
  test::TempDir dir;
  std::string path = dir.file(LOG_FILE_NAME);
  std::string old_path = path + OLD_LOG_SUFFIX;
  BoundedLog log{LIMIT};

  // Line `n`, 100 bytes with its line feed.
  static std::string line(int n) {
    std::string text = "linea " + std::to_string(n) + " ";
    return text + std::string(99 - text.size(), '.') + "\n";
  }
  static std::string lines(int first, int last) {
    std::string out;
    for (int n = first; n <= last; ++n) out += line(n);
    return out;
  }
};

TEST_F(SmallLog, FileIsRenamedBeforeALineWouldTakeItPastTheLimit) {
  // An earlier run left 950 bytes: the first line of this one starts a new file.
  const std::string earlier(949, 'e');
  std::ofstream(path) << earlier << "\n";
  log.write(path, line(1));
  EXPECT_EQ(test::read_file(old_path), earlier + "\n");
  EXPECT_EQ(test::read_file(path), line(1));

  // Ten lines fill a file exactly; the eleventh starts the next one and the oldest file goes.
  for (int n = 2; n <= 70; ++n) log.write(path, line(n));
  EXPECT_EQ(test::read_file(old_path), lines(51, 60));
  EXPECT_EQ(test::read_file(path), lines(61, 70));
  EXPECT_EQ(mode_of(path), 0600u);

  // The last lines in memory are the last 60 written, whole and in order.
  const std::vector<std::string> recent = log.recent();
  ASSERT_EQ(recent.size(), RECENT_LOG_LINES);
  for (std::size_t i = 0; i < recent.size(); ++i) {
    EXPECT_EQ(recent[i] + "\n", line(static_cast<int>(i) + 11)) << i;
  }
}

TEST_F(SmallLog, AHugeLineIsCutToTheLimitInTheFileOnly) {
  const std::string huge = std::string(5 * LIMIT, 'h') + "\n";
  log.write(path, line(1));
  log.write(path, huge);
  // Alone in its file, cut to the limit and still ended by a line feed.
  EXPECT_EQ(test::read_file(old_path), line(1));
  EXPECT_EQ(test::read_file(path), std::string(LIMIT - 1, 'h') + "\n");
  log.write(path, line(2));
  EXPECT_EQ(test::read_file(old_path).size(), LIMIT);
  EXPECT_EQ(test::read_file(path), line(2));
  // Twice in a row: each file still holds one cut line at most.
  log.write(path, huge);
  log.write(path, huge);
  EXPECT_EQ(test::read_file(old_path).size() + test::read_file(path).size(), 2 * LIMIT);

  const std::vector<std::string> recent = log.recent();
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[1].size(), 5 * LIMIT);
}

// A limiter writing into a vector on a clock the test moves; the wakes it asks for wait in
// `wakes` until the test runs them.
struct LimiterRig {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::vector<std::string> lines;
  TimePoint now{std::chrono::hours(1)};
  std::vector<std::pair<TimePoint, std::function<void()>>> wakes;
  PeerLogLimiter limiter{
      [this](std::string t) { lines.push_back(std::move(t)); }, [this] { return now; },
      [this](TimePoint due, std::function<void()> fn) { wakes.emplace_back(due, std::move(fn)); }};
  void advance(std::chrono::milliseconds d) { now += d; }
  // Runs the wakes due by now, as their timer would; a wake they ask for in turn stays.
  void run_due_wakes() {
    std::vector<std::function<void()>> due;
    std::erase_if(wakes, [&](auto& w) {
      if (w.first > now) return false;
      due.push_back(std::move(w.second));
      return true;
    });
    for (auto& fn : due) fn();
  }
  std::vector<TimePoint> wake_times() const {
    std::vector<TimePoint> out;
    for (const auto& w : wakes) out.push_back(w.first);
    return out;
  }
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

TEST(PeerLog, HeldLinesAreCountedOnceTheirWindowHasPassedWithNoLaterLine) {
  LimiterRig rig;
  const auto start = rig.now;
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  for (int i = 0; i < 10; ++i) rig.limiter.log("k", "k" + std::to_string(i));
  // One wake for the kind's window, however many lines it holds.
  EXPECT_EQ(rig.wake_times(), std::vector{start + PEER_LOG_WINDOW});
  rig.advance(ms(300));
  for (int i = 0; i < 7; ++i) rig.limiter.log("j", "j" + std::to_string(i));
  // The wake already asked for comes first and asks for the next in its turn.
  EXPECT_EQ(rig.wake_times(), std::vector{start + PEER_LOG_WINDOW});
  EXPECT_EQ(rig.lines.size(), 2 * PEER_LOG_BURST);

  struct Step {
    int at_ms;                       // since the first line
    std::vector<std::string> added;  // what the wakes due by then write
  } steps[] = {
      {999, {}}, {1000, {"k9 (5 more)"}}, {1299, {}}, {1300, {"j6 (2 more)"}}, {5000, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    const std::ptrdiff_t before = std::ssize(rig.lines);
    rig.now = start + ms(step.at_ms);
    rig.run_due_wakes();
    EXPECT_EQ(std::vector<std::string>(rig.lines.begin() + before, rig.lines.end()), step.added);
  }
  EXPECT_TRUE(rig.wakes.empty());

  // A flush writes the count at once; the wake asked for it later finds nothing to write.
  for (int i = 0; i < 7; ++i) rig.limiter.log("k", "k" + std::to_string(10 + i));
  EXPECT_EQ(rig.wake_times(), std::vector{rig.now + PEER_LOG_WINDOW});
  rig.limiter.flush();
  EXPECT_EQ(rig.lines.back(), "k16 (2 more)");
  const std::size_t flushed = rig.lines.size();
  rig.advance(PEER_LOG_WINDOW);
  rig.run_due_wakes();
  EXPECT_EQ(rig.lines.size(), flushed);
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

TEST(PeerLog, ProcessWideLimiterCountsHeldLinesWithoutAFlushOrALaterLine) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  flush_peer_log();
  const std::string path = dir.path() + "/Tarvellon/tarvellon-puente.log";
  const std::size_t before = test::read_file(path).size();
  constexpr std::size_t LINES = 10;
  for (std::size_t i = 0; i < LINES; ++i)
    peer_log("prueba-espera", "prueba: en espera " + std::to_string(i));
  // Each line written or counted; on a slow machine the burst may span more than one window.
  const auto accounted = [&] {
    const std::string file = test::read_file(path).substr(before);
    std::size_t n = 0;
    for (std::size_t at = file.find("prueba: en espera "); at != std::string::npos;
         at = file.find("prueba: en espera ", at + 1)) {
      const std::string line = file.substr(at, file.find('\n', at) - at);
      const auto more = line.find(" (");
      n += more == std::string::npos ? 1 : std::stoul(line.substr(more + 2));
    }
    return n;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accounted() != LINES && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(accounted(), LINES) << test::read_file(path).substr(before);
}

}  // namespace
}  // namespace tarvellon
