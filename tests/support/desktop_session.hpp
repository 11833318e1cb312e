// A desktop of a test's own: an Xvfb X server, a private session bus and, when asked, a window
// manager (openbox), all started here and stopped on destruction. Programs a test starts get
// the session through environment().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvellon::test {

struct DesktopOptions {
  std::string screen = "1920x1080x24";  // Xvfb's screen 0, width x height x depth
  bool window_manager = false;          // start openbox and wait until it manages the screen
};

// What xwininfo tells of a window: its inner size and whether it is on screen.
struct WindowInfo {
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class DesktopSession {
 public:
  // Throws std::runtime_error when Xvfb, the bus or the window manager does not come up within
  // 10 seconds (everything already started is stopped again).
  explicit DesktopSession(DesktopOptions options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // ":<n>", the display Xvfb chose.
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for programs on this desktop (and NO_AT_BRIDGE=1: no
  // accessibility bus is started for them).
  std::vector<std::string> environment() const;
  // A shell command prefix that runs a tool on this desktop: "env DISPLAY=... ".
  std::string shell_env() const;
  // Runs the shell `command` on this desktop and returns its standard output (errors dropped).
  std::string run(const std::string& command) const;
  // Top-level windows titled exactly `title`; only those on screen when `viewable`.
  std::vector<std::string> windows_titled(const std::string& title, bool viewable) const;
  // The first window titled `title` that is on screen within `limit`; nullopt when none shows.
  std::optional<std::string> wait_for_window(const std::string& title,
                                             std::chrono::milliseconds limit) const;
  // Window `id` as xwininfo reports it; zeros when it cannot be read.
  WindowInfo window_info(const std::string& id) const;

 private:
  void stop_all();

  std::vector<pid_t> pids_;  // in start order; stopped in reverse
  std::string display_;
  std::string bus_address_;
};

}  // namespace tarvellon::test
