// The tray icon and its menu: a StatusNotifierItem on the session bus with its menu exported as
// a dbusmenu, which is what Linux tray hosts read. Every click becomes one user event for the
// window's event loop; the icon itself does no work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvellon {

// The five item texts of one language.
struct TrayTexts {
  std::string_view show;
  std::string_view settings;
  std::string_view logs;
  std::string_view autostart;
  std::string_view quit;
};

// English when `language` is exactly "en", Spanish for every other code (the empty one too).
const TrayTexts& tray_texts(std::string_view language);

// Posts one user event (a text) to the window's event loop; callable from any thread, a failure
// to post is dropped.
using PostUserEvent = std::function<void(std::string)>;

class Tray {
 public:
  virtual ~Tray() = default;
  // Sets the five item texts for `language`; order, separator and check mark stay.
  virtual void relabel(std::string_view language) = 0;
  // Sets the check mark of the start-with-the-session item.
  virtual void set_autostart_checked(bool checked) = 0;
  // Waits until what is queued for the bus (replies to menu calls among it) has been written, at
  // most `limit`. Callable from any thread.
  virtual void flush(std::chrono::milliseconds limit) = 0;
};

// Creates the icon (64x64 picture, tooltip "Tarvellon") and its menu in `language`, the
// autostart item checked when `autostart_checked`; each click posts its event through `post`.
// Runs on the main thread with GTK initialised; the tray's events are handled there. The log says
// once when no tray host (StatusNotifierWatcher) is on the bus, and once when one then appears.
// Error: the cause's text when the picture is refused or the icon cannot be created.
Result<std::unique_ptr<Tray>> create_tray(std::string_view language, bool autostart_checked,
                                          PostUserEvent post);

}  // namespace tarvellon
