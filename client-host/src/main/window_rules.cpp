/*
 * Turns monitor geometry into window geometry: initial_placement converts the primary monitor to
 * logical pixels and derives a first size of the ASPECT_RATIO shape plus a centred corner, while
 * centred_position computes integer corners in 64-bit arithmetic and clamps them back into 32-bit
 * range.
 */
#include "main/window_rules.hpp"

#include <algorithm>
#include <limits>

namespace tarvellon {

namespace {

double span(std::int32_t from, std::int32_t to) {
  return static_cast<double>(to) - static_cast<double>(from);
}

// Centre of `length` inside [start, start + room), halved toward zero.
std::int64_t centre(std::int32_t start, std::int64_t room, std::int32_t length) {
  return static_cast<std::int64_t>(start) + (room - length) / 2;
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

WindowPlacement initial_placement(const EdgeRect& monitor, double scale) {
  const double s = scale > 0 ? scale : 1.0;
  const double W = span(monitor.left, monitor.right) / s;
  const double H = span(monitor.top, monitor.bottom) / s;
  const double left = monitor.left / s;
  const double top = monitor.top / s;
  const double a = W - 40;
  const double b = H - 72;
  // Example at 1920x1080, scale 1: a=1880, b=1008, a/b≈1.865 is not above 1.875, so
  // fit=1880/1.875≈1002.7; h=min(864, 1002.7)=864, w=1620, inner 1604x826 at (150, 108).
  const double fit = a / b > ASPECT_RATIO ? b : a / ASPECT_RATIO;
  double h = std::min(0.8 * H, fit);
  if (h <= 460) h = 460;
  const double w = ASPECT_RATIO * h;
  return {std::max(w - 16, 700.0), std::max(h - 38, 420.0), left + (W - w) / 2, top + (H - h) / 2};
}

Point centred_position(const std::optional<EdgeRect>& work_area, const EdgeRect& monitor,
                       std::int32_t width, std::int32_t height) {
  if (work_area) {
    const EdgeRect& w = *work_area;
    const std::int64_t x = centre(w.left, static_cast<std::int64_t>(w.right) - w.left, width);
    const std::int64_t y = centre(w.top, static_cast<std::int64_t>(w.bottom) - w.top, height);
    // A window wider than the work area would start left of it; e.g. width 2000 in 0..1920 gives
    // -40, raised to 0.
    return {clamp32(std::max<std::int64_t>(x, w.left)), clamp32(std::max<std::int64_t>(y, w.top))};
  }
  return {
      clamp32(centre(monitor.left, static_cast<std::int64_t>(monitor.right) - monitor.left, width)),
      clamp32(
          centre(monitor.top, static_cast<std::int64_t>(monitor.bottom) - monitor.top, height))};
}

}  // namespace tarvellon
