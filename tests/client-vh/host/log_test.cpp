#include "host/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

}  // namespace
}  // namespace tarvellon
