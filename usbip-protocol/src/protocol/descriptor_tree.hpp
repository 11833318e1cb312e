// The validated summary of a controller's device descriptor and its one configuration.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/wire_error.hpp"

namespace tarvellon::protocol {

struct DescriptorTree {
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bNumConfigurations = 0;
  std::uint8_t bConfigurationValue = 0;
  std::uint8_t bNumInterfaces = 0;
  friend bool operator==(const DescriptorTree&, const DescriptorTree&) = default;
};

// blob: the 18-byte device descriptor followed by the configuration set (wTotalLength bytes).
// Fails with Truncated, or InvalidValue on "device", "configuration", "bLength", "bNumInterfaces".
WireResult<DescriptorTree> parse_descriptor_tree(std::span<const std::uint8_t> blob);

}  // namespace tarvellon::protocol
