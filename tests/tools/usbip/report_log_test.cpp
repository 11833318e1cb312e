// The report log keeps the newest reports once its rings are full, oldest first, with the
// arrival index of the oldest one kept.
#include "usbip_tool/report_log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvellon::usbip_tool {
namespace {

TEST(UsbipReportLog, KeepsTheNewestInArrivalOrderOnceFull) {
  struct Case {
    std::size_t added;
    std::uint64_t first_index;
    std::vector<std::uint64_t> times;
    std::vector<std::vector<std::uint8_t>> reports;  // rings of 3 times and 2 reports
  };
  const std::vector<Case> cases = {
      {0, 0, {}, {}},
      {2, 0, {100, 101}, {{0}, {1, 1}}},
      {3, 0, {100, 101, 102}, {{1, 1}, {2, 2, 2}}},
      {7, 4, {104, 105, 106}, {{5, 5, 5, 5, 5, 5}, {6, 6, 6, 6, 6, 6, 6}}},
  };
  for (const auto& c : cases) {
    ReportLog log(3, 2);
    for (std::size_t i = 0; i < c.added; ++i) {
      // Report i is i+1 bytes of value i: a reused slot must not keep bytes of an older one.
      log.add(std::vector<std::uint8_t>(i + 1, static_cast<std::uint8_t>(i)), 100 + i);
    }
    EXPECT_EQ(log.count(), c.added);
    EXPECT_EQ(log.times_first_index(), c.first_index) << c.added;
    EXPECT_EQ(log.times(), c.times) << c.added;
    EXPECT_EQ(log.reports(), c.reports) << c.added;
    EXPECT_EQ(log.reports_first_index(), c.added > 2 ? c.added - 2 : 0);
    if (c.added > 0) {
      const auto last = log.last();
      EXPECT_EQ(std::vector<std::uint8_t>(last.begin(), last.end()), c.reports.back());
      EXPECT_EQ(log.first_ns(), 100u);
      EXPECT_EQ(log.last_ns(), 100u + c.added - 1);
    } else {
      EXPECT_TRUE(log.last().empty());
    }
  }
}

}  // namespace
}  // namespace tarvellon::usbip_tool
