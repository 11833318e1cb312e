// The blocking halves of the tool: the import of a device from a USB/IP server, and one request
// on a host process's control socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "protocol/records.hpp"

namespace tarvellon::usbip_tool {

struct Imported {
  int fd = -1;  // the connected socket, owned by the caller; carries the commands from now on
  protocol::ExportedDevice device;
};

// Connects, sends OP_REQ_IMPORT and reads the reply, each step bounded by `limit`. Fails when
// the connection cannot be made or ends early, on a malformed reply, on a refusal (non-zero
// status) and when the reply names another bus id.
Result<Imported> import_device(const std::string& host, std::uint16_t tcp_port,
                               const std::string& busid, std::chrono::milliseconds limit);

// Sends one request line on a unix socket and reads the reply until the peer closes. Fails when
// the socket cannot be reached, on a time-out and on an I/O error.
Result<std::string> control_request(const std::string& socket_path, const std::string& request,
                                    std::chrono::milliseconds limit);

}  // namespace tarvellon::usbip_tool
