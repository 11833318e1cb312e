// The background host process of one hub port: it owns the imported connection and drives the
// device the way a host driver stack does (enumeration, SET_CONFIGURATION, two interrupt IN
// transfers always outstanding, the answer to the GIP announce, an occasional unlink and
// resubmit), and serves stats, OUT transfers and detach on its control socket.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/records.hpp"

namespace tarvellon::usbip_tool {

struct HostConfig {
  std::uint32_t port = 0;  // hub port
  std::string state_dir;
  std::string host;
  std::uint16_t tcp_port = 0;
  protocol::ExportedDevice device;  // from the import reply
  std::uint32_t unlink_every = 0;   // IN completions between two unlinks; 0 never
};

// The unlink interval: TARVELLON_USBIP_UNLINK_EVERY when it is a decimal number, else 500.
// Never fails.
std::uint32_t unlink_every_from_env();

// Runs until detach, SIGTERM/SIGINT, or the server closing the connection; then removes the
// port's record and socket. tcp_fd: the imported connection; control_fd: the listening control
// socket. Takes ownership of both. Returns the process exit code.
int run_host(int tcp_fd, int control_fd, const HostConfig& config);

}  // namespace tarvellon::usbip_tool
