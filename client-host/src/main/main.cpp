// Process entry of tarvellon-puente.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "main/startup.hpp"

int main(int argc, char** argv) {
  tarvellon::StartupWiring wiring;
  // Until the supervisor is wired: the "puente" thread only stays alive.
  wiring.bridge = [](std::uint16_t, std::uint16_t) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  int code = tarvellon::run_main({argv + 1, argv + argc}, std::move(wiring));
  // Other threads are still running: end without tearing down process-wide objects.
  std::fflush(stdout);
  std::_Exit(code);
}
