// usbip: the stand-in for the driver's command-line tool (see README.md beside this file).
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "usbip_tool/cli.hpp"
#include "usbip_tool/commands.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto line = tarvellon::usbip_tool::parse_command_line(args);
  if (!line) {
    std::fprintf(stderr, "usbip: error: %s\n", line.error().text().c_str());
    return 1;
  }
  return tarvellon::usbip_tool::run_command(*line);
}
