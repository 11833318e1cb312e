/*
 * Walks a configuration descriptor set one descriptor at a time, using each descriptor's own
 * length byte to step. An interface descriptor switches a flag that is on only for interface 0,
 * alternate setting 0. The first interrupt IN and OUT endpoints seen while that flag is on are
 * kept.
 */
#include "usbip_tool/descriptors.hpp"

#include <string>

namespace tarvellon::usbip_tool {

Result<InterruptEndpoints> interrupt_endpoints(std::span<const std::uint8_t> config) {
  // The set must begin with a configuration descriptor (type 0x02) whose bLength is at least 9.
  if (config.size() < 9 || config[0] < 9 || config[1] != 0x02) {
    return Error("not a configuration descriptor set");
  }
  InterruptEndpoints found;
  bool in_first_interface = false;
  std::size_t at = 0;
  while (at < config.size()) {
    const std::size_t length = config[at];
    // A length of 0 would never advance `at`, and one running past the end would read beyond the
    // span.
    if (length < 2 || at + length > config.size()) {
      return Error("descriptor at offset " + std::to_string(at) + " has a bad length " +
                   std::to_string(length));
    }
    const std::uint8_t type = config[at + 1];
    if (type == 0x04 && length >= 9) {
      in_first_interface = config[at + 2] == 0 && config[at + 3] == 0;
    } else if (type == 0x05 && length >= 7 && in_first_interface) {
      const std::uint8_t address = config[at + 2];
      // bmAttributes bits 0-1 equal to 3 mean interrupt, and wMaxPacketSize keeps its low 11 bits;
      // e.g. bytes 0x40 0x00 give 64.
      const bool interrupt = (config[at + 3] & 0x03) == 0x03;
      Endpoint ep{address,
                  static_cast<std::uint16_t>((config[at + 4] | (config[at + 5] << 8)) & 0x07FF),
                  config[at + 6]};
      if (interrupt && (address & 0x80) != 0 && found.in.address == 0) found.in = ep;
      if (interrupt && (address & 0x80) == 0 && found.out.address == 0) found.out = ep;
    }
    at += length;
  }
  if (found.in.address == 0) return Error("interface 0 has no interrupt IN endpoint");
  return found;
}

}  // namespace tarvellon::usbip_tool
