// Many threads logging at once into a small bounded log: every rename keeps the bound, and no line
// is torn or mixed with another.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/log.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

// "t<thread> n<number> " padded with the thread's letter to a length that varies per line.
std::string record(int thread, int n) {
  std::string text = "t" + std::to_string(thread) + " n" + std::to_string(n) + " ";
  text.append(static_cast<std::size_t>(10 + (n * 37 + thread * 11) % 290),
              static_cast<char>('a' + thread));
  return text + "\n";
}

// True when `file` is whole lines, each one of `record`'s.
bool whole_lines(const std::string& file) {
  std::size_t at = 0;
  while (at < file.size()) {
    const std::size_t end = file.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = file.substr(at, end + 1 - at);
    int thread = -1, n = -1;
    if (std::sscanf(line.c_str(), "t%d n%d ", &thread, &n) != 2 || thread < 0 || n < 0) {
      return false;
    }
    if (line != record(thread, n)) return false;
    at = end + 1;
  }
  return true;
}

TEST(LogConcurrency, RenamesUnderManyWritersKeepTheBoundAndWholeLines) {
  constexpr std::uint64_t LIMIT = 2000;
  // Each round the threads write one line each at once, under 1900 bytes together: at most one
  // rename per round, checked before the next round can rename again.
  constexpr int THREADS = 6, ROUNDS = 400;
  test::TempDir dir;
  const std::string path = dir.file(LOG_FILE_NAME);
  const std::string old_path = path + OLD_LOG_SUFFIX;
  BoundedLog log(LIMIT);
  std::vector<std::string> faults;
  auto check = [&]() noexcept {
    for (const std::string& name : {path, old_path}) {
      const std::string file = test::read_file(name);
      if (file.size() > LIMIT || !whole_lines(file)) faults.push_back(name + ":\n" + file);
    }
  };
  std::barrier round_done(THREADS, check);
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < ROUNDS; ++n) {
        log.write(path, record(t, n));
        round_done.arrive_and_wait();
      }
    });
  }
  for (auto& w : writers) w.join();

  EXPECT_TRUE(faults.empty()) << faults.size() << " rounds, the first:\n" << faults.front();
  EXPECT_FALSE(test::read_file(old_path).empty());
  EXPECT_EQ(log.recent().size(), RECENT_LOG_LINES);
}

}  // namespace
}  // namespace tarvellon
