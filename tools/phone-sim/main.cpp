// phone-sim: the simulated phone server, or with "ctl" a client of its control socket.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "phone_sim/log.hpp"
#include "phone_sim/options.hpp"
#include "phone_sim/server.hpp"

// When the first word is "ctl", the words after the socket path are joined with single spaces into
// one command line, and the client's exit code is returned. Otherwise the options are parsed, the
// server is started and the io_context runs. Usage and option errors exit with 2, and a failed
// start exits with 1.
int main(int argc, char** argv) {
  using namespace tarvellon::phonesim;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl") {
    if (args.size() < 3) {
      std::fprintf(stderr, "usage: phone-sim ctl SOCKET COMMAND...\n");
      return 2;
    }
    std::string line;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (i != 2) line += ' ';
      line += args[i];
    }
    return run_ctl_client(args[1], line);
  }
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "phone-sim: %s\n(see phone-sim --help)\n", options.error().text().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  // The concurrency hint of 1 matches the single thread that calls run below, which runs both the
  // server and the signal handler.
  asio::io_context io(1);
  PhoneServer server(io, std::move(*options));
  if (auto st = server.start(); !st) {
    sim_log("cannot start: " + st.error().text());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The server is stopped before the io_context so that run returns. A set ec means the wait was
  // cancelled, and then nothing is done.
  signals.async_wait([&](const std::error_code& ec, int sig) {
    if (ec) return;
    sim_log("signal " + std::to_string(sig) + ": stopping");
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}
