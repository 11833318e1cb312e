// Process entry of tarvellon-puente.
#include <cstdio>
#include <cstdlib>

#include "host/shared_state.hpp"
#include "main/bridge.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  tarvellon::StartupWiring wiring;
  // Nothing listens yet, so the seed is stored without signalling a reconnect.
  wiring.seed_server = [](std::string address) { tarvellon::CURRENT_SERVER.set(std::move(address)); };
  wiring.bridge = [](std::uint16_t ui_port, std::uint16_t usbip_port) {
    tarvellon::bridge_thread_main(ui_port, usbip_port);
  };
  int code = tarvellon::run_main({argv + 1, argv + argc}, std::move(wiring));
  // Other threads are still running: end without tearing down process-wide objects.
  std::fflush(stdout);
  std::_Exit(code);
}
