// Process entry of tarvellon-puente.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/shared_state.hpp"
#include "link_store/link_store.hpp"
#include "main/autostart.hpp"
#include "main/bridge.hpp"
#include "main/startup.hpp"
#include "noise/noise_connect.hpp"
#include "runtime/attached_device.hpp"
#include "runtime/offers.hpp"
#include "runtime/reconnect.hpp"
#include "ui/server.hpp"

int main(int argc, char** argv) {
  tarvellon::StartupWiring wiring;
  // Nothing listens yet, so the seed is stored without signalling a reconnect.
  wiring.seed_server = [](std::string address) {
    tarvellon::CURRENT_SERVER.set(std::move(address));
  };
  wiring.bridge = [](std::uint16_t ui_port, std::uint16_t usbip_port) {
    // The updater stays idle until it is wired in.
    tarvellon::BridgeTasks tasks = tarvellon::idle_bridge_tasks();
    tasks.reconnect_loop = [](tarvellon::SharedState state, std::uint16_t port) {
      return tarvellon::reconnect_loop(std::move(state), port);
    };
    tasks.ui_server_task = [](tarvellon::SharedState state, std::uint16_t port) {
      tarvellon::UiHooks hooks;
      hooks.set_start_with_windows = tarvellon::set_start_with_windows;
      hooks.select_device = tarvellon::select_device;
      hooks.send_action = [](const tarvellon::SharedState& s, tarvellon::ActionCommand command) {
        return tarvellon::send_action(*s.command_tx, std::move(command));
      };
      hooks.list_peers = [](const tarvellon::SharedState& s) {
        tarvellon::noise::load_shared_link_store(s.link_store);
        return s.link_store->with([](const std::optional<tarvellon::LinkStore>& store) {
          std::vector<tarvellon::PeerEntry> out;
          if (!store) return out;
          for (const auto& [id, peer] : store->peers) out.push_back({id, peer.label});
          return out;
        });
      };
      hooks.forget_peer = [](const tarvellon::SharedState& s, const std::string& id) {
        tarvellon::noise::load_shared_link_store(s.link_store);
        return s.link_store->with([&id](std::optional<tarvellon::LinkStore>& store) {
          return tarvellon::forget_peer(store, id) == tarvellon::ForgetResult::Saved;
        });
      };
      return tarvellon::ui_server_task(std::move(state), port, std::move(hooks));
    };
    tarvellon::bridge_thread_main(ui_port, usbip_port, std::move(tasks));
  };
  int code = tarvellon::run_main({argv + 1, argv + argc}, std::move(wiring));
  // Other threads are still running: end without tearing down process-wide objects.
  std::fflush(stdout);
  std::_Exit(code);
}
