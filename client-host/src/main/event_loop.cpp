#include "main/event_loop.hpp"

#include <system_error>

#include "host/config.hpp"
#include "host/shared_state.hpp"
#include "platform/thread.hpp"

namespace tarvellon {

UserCommand classify_user_event(std::string_view text) {
  struct Entry {
    std::string_view text;
    UserCommand command;
  };
  static constexpr Entry table[] = {
      {"min", UserCommand::minimize},        {"max", UserCommand::maximize},
      {"drag", UserCommand::drag},           {"close", UserCommand::close},
      {"tray-show", UserCommand::tray_show}, {"tray-settings", UserCommand::tray_settings},
      {"tray-logs", UserCommand::tray_logs}, {"tray-autostart", UserCommand::tray_autostart},
      {"tray-exit", UserCommand::tray_exit},
  };
  for (const Entry& e : table) {
    if (text == e.text) return e.command;
  }
  if (text.starts_with("lang:")) return UserCommand::language;
  return UserCommand::ignored;
}

EventLoopHandler::~EventLoopHandler() {
  if (quit_.joinable()) quit_.join();
}

void EventLoopHandler::quit() {
  // A second quit while the update is handed over adds nothing; the other commands still work.
  if (quit_.joinable()) return;
  auto hand_off = [update = ops_.apply_pending_update, exit = ops_.exit] {
    update();
    exit(0);
  };
  try {
    quit_ = std::thread([hand_off] {
      platform::set_current_thread_name("salida");
      hand_off();
    });
  } catch (const std::system_error&) {
    hand_off();  // no thread to spare: the loop waits, as it is the only way left to quit
  }
}

void EventLoopHandler::on_close_request() {
  if (load_config().close_to_tray) {
    window_hidden_ = true;
    ops_.hide_window();
    return;
  }
  // The window's own close ends at once: no update is handed to the installer on this path.
  ops_.exit(0);
}

void EventLoopHandler::page_close() {
  if (load_config().close_to_tray) {
    window_hidden_ = true;
    WINDOW_SHOWN.store(false, std::memory_order_relaxed);
    ops_.hide_window();
    return;
  }
  quit();
}

void EventLoopHandler::toggle_autostart() {
  // One serialised load-flip-save, so a page writing another setting at the same moment loses
  // nothing; a failed save is already logged there.
  const bool enabled = update_config([](UserConfig& config) {
                         config.start_with_windows = !config.start_with_windows;
                         return true;
                       }).config.start_with_windows;
  ops_.set_start_with_windows(enabled);
  ops_.set_autostart_checked(enabled);
  ops_.evaluate_script(CONFIG_RELOAD_SCRIPT);
}

void EventLoopHandler::on_user_event(std::string_view text) {
  switch (classify_user_event(text)) {
    case UserCommand::minimize:
      ops_.minimize();
      break;
    case UserCommand::maximize:
      ops_.toggle_maximize();
      break;
    case UserCommand::drag:
      ops_.begin_drag();
      break;
    case UserCommand::close:
      page_close();
      break;
    case UserCommand::language:
      ops_.relabel_tray(text.substr(5));
      break;
    case UserCommand::tray_show:
      window_hidden_ = false;
      WINDOW_SHOWN.store(true, std::memory_order_relaxed);
      ops_.show_window();
      break;
    case UserCommand::tray_settings:
      window_hidden_ = false;
      ops_.show_window();
      ops_.evaluate_script(SETTINGS_NAV_SCRIPT);
      break;
    case UserCommand::tray_logs:
      ops_.open_logs_folder();
      break;
    case UserCommand::tray_autostart:
      toggle_autostart();
      break;
    case UserCommand::tray_exit:
      quit();
      break;
    case UserCommand::ignored:
      break;
  }
  on_round_end();
}

void EventLoopHandler::on_round_end() {
  if (window_hidden_ && ops_.window_visible()) ops_.hide_window();
}

void EventLoopHandler::on_window_mapped() {
  if (window_hidden_) ops_.hide_window();
}

}  // namespace tarvellon
