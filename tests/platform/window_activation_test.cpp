/*
 * Tests platform::activate_window_titled against a private X desktop that has a window manager.
 * The fixture makes titled top-level windows over its own X connection. It asks the window manager
 * to activate one by sending a _NET_ACTIVE_WINDOW client message. It reads the root window's
 * _NET_ACTIVE_WINDOW property to learn which window is active. Each test first makes some other
 * window active, so a pass shows that the call itself changed the active window, or left it alone.
 */
#include "platform/window_activation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Polls `done` every 20 ms for up to 10 seconds and checks once more after the deadline, so a
// condition that turns true at the last moment still counts.
bool wait_for(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A desktop with a window manager and an X connection of the test's own to make windows on it.
class WindowActivation : public ::testing::Test {
 protected:
  WindowActivation() : display_(XOpenDisplay(desktop_.display().c_str())) {}

  Window make_window(const std::string& title) {
    Display* d = display_.get();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(d, w);
    // Makes the server finish creating, titling and mapping the window before it is returned to
    // the test.
    XSync(d, False);
    return w;
  }

  // Asks the window manager to activate `w` until it has (it may still be starting up).
  bool activate(Window w) {
    Display* d = display_.get();
    return wait_for([&] {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &e);
      XSync(d, False);
      std::this_thread::sleep_for(50ms);
      return active_window() == w;
    });
  }

  Window active_window() {
    Display* d = display_.get();
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    Window active = None;
    // Asks for one 32-bit item of type WINDOW. Xlib hands back format-32 data as an array of long,
    // hence the unsigned long read. If the property is absent or holds any other count, the result
    // stays None.
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0,
                           1, False, XA_WINDOW, &type, &format, &items, &remaining,
                           &data) == Success &&
        data != nullptr) {
      if (items == 1) active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return active;
  }

  // Members are initialised in declaration order. So the desktop and its DISPLAY exist before
  // display_ connects to it, and on destruction the connection closes before the desktop stops.
  test::DesktopSession desktop_{{.window_manager = true}};
  test::ScopedEnv env_{"DISPLAY", desktop_.display()};
  std::unique_ptr<Display, DisplayClose> display_;
};

TEST_F(WindowActivation, BringsTheWindowWithExactlyThatTitleForward) {
  ASSERT_TRUE(display_);
  const Window target = make_window("Tarvellon");
  // Differs only by a trailing space and is activated first, so a pass needs an exact title match
  // and a real change of the active window.
  const Window near_miss = make_window("Tarvellon ");
  ASSERT_TRUE(activate(near_miss));

  platform::activate_window_titled("Tarvellon");
  EXPECT_TRUE(wait_for([&] { return active_window() == target; }));
}

TEST_F(WindowActivation, NoMatchingWindowOrNoDisplayChangesNothing) {
  ASSERT_TRUE(display_);
  const Window other = make_window("Otra");
  ASSERT_TRUE(activate(other));
  platform::activate_window_titled("Tarvellon");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(active_window(), other);

  // Unset only for the rest of this scope; the fixture's connection was opened earlier and keeps
  // working.
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  platform::activate_window_titled("Otra");  // returns without an X display
}

}  // namespace
}  // namespace tarvellon
