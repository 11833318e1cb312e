#include "main/window_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarvellon {
namespace {

TEST(InitialPlacement, SizeAndPlaceOnThePrimaryMonitor) {
  struct Case {
    EdgeRect monitor;
    double scale;
    double inner_width, inner_height, x, y;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1.0, 1604, 826, 150, 108},
      {{0, 0, 1366, 768}, 1.0, 1136, 576.4, 107, 76.8},
      // The minimum inner size raises this height to 501 when the window is made.
      {{0, 0, 1024, 768}, 1.0, 968, 486.8, 20, 121.6},
      {{0, 0, 2560, 1440}, 1.5, 1424, 730, 133.333333, 96},
      // A monitor that does not start at 0,0 shifts the place, not the size.
      {{-1920, 100, 0, 1180}, 1.0, 1604, 826, -1770, 208},
      // Too small for the page: the box never goes below 460 high, the inner size below 700.
      {{0, 0, 640, 480}, 1.0, 846.5, 422, -111.25, 10},
      // A scale that is not positive counts as 1.
      {{0, 0, 1920, 1080}, 0.0, 1604, 826, 150, 108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.monitor.right - c.monitor.left << "x"
                                      << c.monitor.bottom - c.monitor.top << " @" << c.scale);
    const WindowPlacement p = initial_placement(c.monitor, c.scale);
    EXPECT_NEAR(p.inner_width, c.inner_width, 1e-6);
    EXPECT_NEAR(p.inner_height, c.inner_height, 1e-6);
    EXPECT_NEAR(p.x, c.x, 1e-6);
    EXPECT_NEAR(p.y, c.y, 1e-6);
  }
}

TEST(InitialPlacement, WideMonitorIsLimitedByItsHeight) {
  // 3440x1440: a / b > 1.875, so the fit is b and 0.8 x H decides.
  const WindowPlacement p = initial_placement({0, 0, 3440, 1440}, 1.0);
  EXPECT_NEAR(p.inner_height, 0.8 * 1440 - 38, 1e-9);
  EXPECT_NEAR(p.inner_width, 1.875 * 0.8 * 1440 - 16, 1e-9);
}

TEST(CentredPosition, CentresInTheWorkAreaNeverAboveOrLeftOfIt) {
  const EdgeRect monitor{0, 0, 1920, 1080};
  struct Case {
    std::optional<EdgeRect> work;
    std::int32_t width, height;
    Point want;
  } cases[] = {
      {EdgeRect{0, 0, 1920, 1040}, 1620, 864, {150, 88}},
      // Odd remainders halve toward zero.
      {EdgeRect{0, 0, 1921, 1041}, 1620, 864, {150, 88}},
      // A panel on the left and on top: the work area's own corner counts.
      {EdgeRect{64, 30, 1920, 1080}, 1000, 500, {492, 305}},
      // Larger than the work area: its top-left corner, not a negative place.
      {EdgeRect{0, 0, 1920, 1040}, 2000, 1100, {0, 0}},
      {EdgeRect{64, 30, 1920, 1080}, 2000, 1100, {64, 30}},
      // Without a work area: the monitor, no raising, and halves truncated toward zero.
      {std::nullopt, 1921, 1081, {0, 0}},
      {std::nullopt, 1620, 864, {150, 108}},
      {std::nullopt, 2000, 1100, {-40, -10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(centred_position(c.work, monitor, c.width, c.height), c.want);
  }
}

}  // namespace
}  // namespace tarvellon
