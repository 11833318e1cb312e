// The window's geometry rules, free of any toolkit: its first size and place on the primary
// monitor, and centring in the work area. The width-to-height ratio while the user resizes is
// the window manager's to keep (install_aspect_hints).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvellon {

// A second start finds the running instance's window by this title.
inline constexpr std::string_view WINDOW_TITLE = "Tarvellon";

// The page is laid out for this width-to-height ratio.
inline constexpr double ASPECT_RATIO = 1.875;
inline constexpr int MIN_INNER_WIDTH = 940;
inline constexpr int MIN_INNER_HEIGHT = 501;

// A rectangle given by its four edges.
struct EdgeRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const EdgeRect&, const EdgeRect&) = default;
};

// The window's first inner size and outer top-left corner, in logical pixels.
struct WindowPlacement {
  double inner_width = 0;
  double inner_height = 0;
  double x = 0;
  double y = 0;
};

// From the primary monitor's full rectangle in physical pixels and its scale factor (1.0 when
// unknown; a factor that is not positive counts as 1.0). Never fails.
WindowPlacement initial_placement(const EdgeRect& monitor, double scale);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Where the outer top-left corner of a window `width` x `height` goes: centred in `work_area`,
// never left of or above it; without a work area, centred in `monitor` as it falls. Never fails.
Point centred_position(const std::optional<EdgeRect>& work_area, const EdgeRect& monitor,
                       std::int32_t width, std::int32_t height);

}  // namespace tarvellon
