// Process entry of tarvellon-puente.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/log.hpp"
#include "main/autostart.hpp"
#include "main/bridge.hpp"
#include "main/desktop.hpp"
#include "main/startup.hpp"
#include "runtime/local_vibration.hpp"
#include "runtime/reconnect.hpp"
#include "runtime/state.hpp"
#include "ui/server.hpp"
#include "updater/update_task.hpp"

namespace {

// The interface server for the program's life: should it stop for good, the process ends, since
// its window would talk to whatever took the port next.
asio::awaitable<void> serve_interface(tarvellon::SharedState state,
                                      tarvellon::UiListeners listeners) {
  const std::uint16_t port = listeners.port;
  tarvellon::UiHooks hooks;
  hooks.set_start_with_windows = tarvellon::set_start_with_windows;
  const tarvellon::UiLimits limits;
  co_await tarvellon::ui_server_task(std::move(state), std::move(listeners), std::move(hooks),
                                     limits);
  tarvellon::interface_lost_exit(port);
}

}  // namespace

int main(int argc, char** argv) {
  tarvellon::StartupWiring wiring;
  // Nothing listens yet, so the seed is stored without signalling a reconnect.
  wiring.seed_server = [](std::string address) {
    tarvellon::CURRENT_SERVER.set(std::move(address));
  };
  wiring.install_local_vibrator = [] { tarvellon::install_local_vibration(); };
  wiring.bridge = [](tarvellon::UiListeners ui, std::uint16_t usbip_port) {
    tarvellon::BridgeTasks tasks(
        [](tarvellon::SharedState state, tarvellon::UiListeners listeners) {
          return serve_interface(std::move(state), std::move(listeners));
        },
        [](tarvellon::SharedState state) { return tarvellon::updater_task(std::move(state)); },
        [](tarvellon::SharedState state, std::uint16_t port) {
          return tarvellon::reconnect_loop(std::move(state), port);
        });
    tarvellon::bridge_thread_main(std::move(ui), usbip_port, std::move(tasks));
  };
  wiring.run_window = tarvellon::run_desktop;
  int code = tarvellon::run_main({argv + 1, argv + argc}, std::move(wiring));
  // Other threads are still running: end without tearing down process-wide objects.
  tarvellon::flush_held_log_counts();
  std::fflush(stdout);
  std::_Exit(code);
}
