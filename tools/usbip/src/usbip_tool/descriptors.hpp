// What the host reads from a configuration descriptor set to drive the device.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace tarvellon::usbip_tool {

struct Endpoint {
  std::uint8_t address = 0;  // 0 when the interface has none
  std::uint16_t max_packet = 0;
  std::uint8_t interval = 0;
  [[nodiscard]] std::uint32_t number() const { return address & 0x0Fu; }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct InterruptEndpoints {
  Endpoint in;
  Endpoint out;  // address 0 when the interface has no interrupt OUT endpoint
  friend bool operator==(const InterruptEndpoints&, const InterruptEndpoints&) = default;
};

// The first interrupt IN and OUT endpoints of interface 0, alternate setting 0, of a whole
// configuration set. Fails when a descriptor's length is malformed, when the set is not a
// configuration set, or when that interface has no interrupt IN endpoint.
Result<InterruptEndpoints> interrupt_endpoints(std::span<const std::uint8_t> config);

}  // namespace tarvellon::usbip_tool
