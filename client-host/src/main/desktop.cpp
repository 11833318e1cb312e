#include "main/desktop.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "host/config.hpp"
#include "host/log.hpp"
#include "host/shared_state.hpp"
#include "main/autostart.hpp"
#include "main/event_loop.hpp"
#include "main/host_window.hpp"
#include "main/tray.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "updater/update_install.hpp"

namespace tarvellon {

namespace {

using Deliver = std::function<void(std::string)>;

struct Posted {
  std::shared_ptr<const Deliver> deliver;
  std::string text;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  (*posted->deliver)(std::move(posted->text));
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

gboolean on_stop_signal(gpointer stop) {
  (*static_cast<const std::function<void()>*>(stop))();
  return G_SOURCE_CONTINUE;
}

// How long the end waits for the session bus to take what is queued for it.
constexpr std::chrono::seconds BUS_FLUSH_LIMIT{1};

// Everything the loop keeps: the window, the tray, the handler and the hidden-window timer.
struct Shell {
  HostWindow host;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<EventLoopHandler> handler;
  guint hidden_timer = 0;
  bool centre_after_restore = false;
};

// The process ends here without tearing anything down; other threads are still running. What
// is queued for the session bus goes out first: the menu's call that asked for the end is
// answered only after it was handled.
[[noreturn]] void end_process(const Shell& shell, int code) {
  // The log's timers do not outlive the process: lines held back are counted now.
  flush_held_log_counts();
  std::fflush(stdout);
  if (shell.tray) shell.tray->flush(BUS_FLUSH_LIMIT);
  std::_Exit(code);
}

gboolean on_hidden_tick(gpointer data) {
  static_cast<Shell*>(data)->handler->on_round_end();
  return G_SOURCE_CONTINUE;
}

// While the window is meant to stay hidden the loop wakes every HIDDEN_POLL; otherwise it waits
// for the next event without a deadline.
void sync_hidden_timer(Shell& shell) {
  const bool hidden = shell.handler->window_hidden();
  if (hidden && shell.hidden_timer == 0) {
    shell.hidden_timer =
        g_timeout_add(static_cast<guint>(HIDDEN_POLL.count()), on_hidden_tick, &shell);
  } else if (!hidden && shell.hidden_timer != 0) {
    g_source_remove(shell.hidden_timer);
    shell.hidden_timer = 0;
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.handler->on_close_request();
  sync_hidden_timer(shell);
  return TRUE;  // the window is never destroyed
}

// GTK withdraws a window that another client mapped behind its back before the next round
// could see it; the handler still has to hide it in its own way, log line included.
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Shell*>(data)->handler->on_window_mapped();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Leaving the maximised state gives the window its restored size only now.
  if (shell.centre_after_restore && (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0 &&
      (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) == 0) {
    shell.centre_after_restore = false;
    center_window(shell.host.window);
  }
  return FALSE;
}

void open_logs_folder() {
  auto dir = platform::program_data_dir();
  if (!dir) return;
  (void)platform::make_dirs(*dir);
  (void)platform::spawn_detached("xdg-open", {*dir});
}

ShellOps shell_ops(Shell& shell) {
  ShellOps ops;
  ops.hide_window = [&shell] { hide_window(shell.host); };
  ops.show_window = [&shell] { show_window(shell.host); };
  ops.window_visible = [&shell] { return window_visible(shell.host); };
  ops.minimize = [&shell] { gtk_window_iconify(shell.host.window); };
  ops.toggle_maximize = [&shell] {
    if (gtk_window_is_maximized(shell.host.window)) {
      shell.centre_after_restore = true;
      gtk_window_unmaximize(shell.host.window);
    } else {
      gtk_window_maximize(shell.host.window);
    }
  };
  ops.begin_drag = [&shell] { begin_move_drag(shell.host.window); };
  ops.evaluate_script = [&shell](std::string_view script) {
    evaluate_script(shell.host.web_view, script);
  };
  ops.relabel_tray = [&shell](std::string_view language) { shell.tray->relabel(language); };
  ops.set_autostart_checked = [&shell](bool checked) {
    shell.tray->set_autostart_checked(checked);
  };
  ops.open_logs_folder = open_logs_folder;
  ops.set_start_with_windows = set_start_with_windows;
  ops.apply_pending_update = apply_pending_update_at_exit;
  ops.exit = [&shell](int code) { end_process(shell, code); };
  return ops;
}

}  // namespace

EventLoopProxy::EventLoopProxy(std::function<void(std::string)> deliver)
    : deliver_(std::make_shared<const Deliver>(std::move(deliver))) {}

void EventLoopProxy::post(std::string text) const {
  // The default main context is the GTK loop's; adding a source to it is thread-safe.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{deliver_, std::move(text)},
                  free_posted);
}

StopSignals::StopSignals(std::function<void()> stop) : stop_(std::move(stop)) {
  sources_[0] = g_unix_signal_add(SIGINT, on_stop_signal, &stop_);
  sources_[1] = g_unix_signal_add(SIGTERM, on_stop_signal, &stop_);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

StopSignals::~StopSignals() {
  for (const unsigned source : sources_) g_source_remove(source);
}

int run_desktop(const StartupState& state) {
  // Lives as long as the process: the loop's callbacks point into it.
  auto* shell = new Shell;
  new StopSignals([shell] { end_process(*shell, 0); });
  const EventLoopProxy proxy([shell](std::string text) {
    // Posted events run only inside gtk_main, which starts after the handler exists.
    if (!shell->handler) return;
    shell->handler->on_user_event(text);
    sync_hidden_timer(*shell);
  });
  ACTIVATE_CALLBACK.set(
      std::make_shared<const std::function<void()>>([proxy] { proxy.post("tray-show"); }));

  if (Status ok = init_toolkit(); !ok) fatal_startup_failure("ventana", ok.error().text());
  auto window = create_main_window();
  if (!window) fatal_startup_failure("ventana", window.error().text());
  shell->host.window = *window;

  const PostUserEvent post = [proxy](std::string text) { proxy.post(std::move(text)); };
  auto tray = create_tray(state.config.language, state.config.start_with_windows, post);
  if (!tray) fatal_startup_failure("icono de bandeja", tray.error().text());
  shell->tray = std::move(*tray);

  auto view = create_web_view(shell->host.window, state.ui_port, post);
  if (!view) {
    std::fprintf(stderr, "vista web: %s\n", view.error().text().c_str());
    return 1;
  }
  shell->host.web_view = *view;

  shell->handler = std::make_unique<EventLoopHandler>(shell_ops(*shell), state.start_hidden);
  g_signal_connect(shell->host.window, "delete-event", G_CALLBACK(on_delete_event), shell);
  g_signal_connect(shell->host.window, "window-state-event", G_CALLBACK(on_window_state), shell);
  g_signal_connect(shell->host.window, "map-event", G_CALLBACK(on_map_event), shell);
  if (state.start_hidden) {
    hide_window(shell->host);
  } else {
    show_window(shell->host);
  }
  install_aspect_hints(shell->host.window);
  sync_hidden_timer(*shell);
  gtk_main();
  return 0;
}

}  // namespace tarvellon
