// Bringing another process's top-level window to the front through the window manager.
#pragma once

#include <string_view>

namespace tarvellon::platform {

// Looks among the window manager's client windows for one whose title is exactly `title` and
// asks the window manager to activate the first found. Does nothing without an X display, a
// window manager's client list or such a window; never reports a failure.
void activate_window_titled(std::string_view title);

}  // namespace tarvellon::platform
