// The commands of the tool, each writing its output to standard output and its failure, as one
// last line, to standard error.
#pragma once

#include "usbip_tool/cli.hpp"

namespace tarvellon::usbip_tool {

// Runs the command; returns the process exit code (0 on success). `attach` forks the host
// process that keeps the connection; only the parent returns.
int run_command(const CommandLine& line);

}  // namespace tarvellon::usbip_tool
