// The main thread after start-up: the event loop, the window, the tray and the web view, then
// the GTK main loop until the process ends.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "main/startup.hpp"

namespace tarvellon {

// Posts user events (texts) to the main thread's loop from any thread; each is handled there by
// `deliver`, in posting order. A copy can be kept anywhere; posting never fails.
class EventLoopProxy {
 public:
  explicit EventLoopProxy(std::function<void(std::string)> deliver);
  void post(std::string text) const;

 private:
  std::shared_ptr<const std::function<void(std::string)>> deliver_;
};

// Runs `stop` on the main thread's loop for every SIGINT and SIGTERM, from construction until
// destruction, and unblocks both on the constructing thread, which runs that loop. The handlers
// go in before the signals are unblocked, so a stop request never meets the default action.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::function<void()> stop_;
  std::array<unsigned, 2> sources_{};
};

// Builds the window, the tray and the web view for `state` and runs the event loop; returns only
// when the web view cannot be made (its text on standard error, result 1). No display or a window
// that cannot be made is the fatal failure "ventana", a tray that cannot be made "icono de
// bandeja". SIGINT and SIGTERM end the process with 0, at any moment: the user's quit hands a
// waiting update over on a thread of its own while the loop goes on.
int run_desktop(const StartupState& state);

}  // namespace tarvellon
