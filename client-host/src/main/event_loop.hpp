// The window's event loop handler: what closing the window means, the page's window commands,
// the tray's commands, and keeping a hidden window hidden. The user's quit hands a waiting update
// over on a thread of its own, so the loop (the tray's menu, the stop signals) goes on meanwhile.
// Toolkit calls go through ShellOps so the rules can be driven without a display.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tarvellon {

// How often the loop wakes while the window is meant to stay hidden.
inline constexpr std::chrono::milliseconds HIDDEN_POLL{150};

inline constexpr std::string_view SETTINGS_NAV_SCRIPT = "window.zpNav&&window.zpNav('ajustes')";
inline constexpr std::string_view CONFIG_RELOAD_SCRIPT = "window.zpCfg&&window.zpCfg()";

// The user events the loop acts on, matched on the whole text ("lang:" on its prefix).
enum class UserCommand {
  minimize,
  maximize,
  drag,
  close,
  language,
  tray_show,
  tray_settings,
  tray_logs,
  tray_autostart,
  tray_exit,
  ignored,
};

// Which command a user event text is. Never fails (unknown texts are `ignored`).
UserCommand classify_user_event(std::string_view text);

// What the handler does to the window, the web view, the tray and the process. Every operation
// may fail silently; `exit` does not return in the program.
struct ShellOps {
  std::function<void()> hide_window;  // the whole hide sequence, log line included
  std::function<void()> show_window;  // the whole show sequence
  std::function<bool()> window_visible;
  std::function<void()> minimize;
  std::function<void()> toggle_maximize;  // restore and centre, or maximise
  std::function<void()> begin_drag;
  std::function<void(std::string_view script)> evaluate_script;
  std::function<void(std::string_view language)> relabel_tray;
  std::function<void(bool checked)> set_autostart_checked;
  std::function<void()> open_logs_folder;
  std::function<void(bool enabled)> set_start_with_windows;
  // Runs on a thread of its own, never on the loop's; may block for long.
  std::function<void()> apply_pending_update;
  // Called on the loop's thread, or on the quit's own thread once the hand-off has returned.
  std::function<void(int code)> exit;
};

class EventLoopHandler {
 public:
  EventLoopHandler(ShellOps ops, bool start_hidden)
      : ops_(std::move(ops)), window_hidden_(start_hidden) {}
  // Waits for a hand-off that was started (in the program the handler is never destroyed).
  ~EventLoopHandler();
  EventLoopHandler(const EventLoopHandler&) = delete;
  EventLoopHandler& operator=(const EventLoopHandler&) = delete;

  // The window's own close request (the window manager's close).
  void on_close_request();
  // One user event posted from the page, the tray or the activation request.
  void on_user_event(std::string_view text);
  // End of a round of the loop, and every HIDDEN_POLL while hidden: hides again a window that
  // became visible while it is meant to stay hidden.
  void on_round_end();
  // The window was mapped on the display (by us or by another client).
  void on_window_mapped();

  [[nodiscard]] bool window_hidden() const { return window_hidden_; }

 private:
  void page_close();
  void toggle_autostart();
  void quit();

  ShellOps ops_;
  bool window_hidden_;
  // The user's quit: hands the update over, then ends the process. Started once.
  std::thread quit_;
};

}  // namespace tarvellon
