// A controller's descriptor set (device descriptor and whole configuration set) and what the
// simulated device needs to know about it: its endpoints and alternate settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::phonesim {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t DEVICE_DESCRIPTOR_LEN = 18;

struct EndpointInfo {
  std::uint8_t address = 0;     // bit 7 set for IN
  std::uint8_t attributes = 0;  // bits 1:0 transfer type (3 = interrupt)
  std::uint16_t max_packet = 0;
  std::uint8_t interval = 0;
  std::uint8_t interface = 0;
  std::uint8_t alternate = 0;
  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

struct DescriptorSet {
  Bytes device;  // 18 bytes
  Bytes config;  // wTotalLength bytes

  // The device descriptor followed by the configuration set.
  [[nodiscard]] Bytes blob() const;
  [[nodiscard]] std::uint16_t vendor_id() const;
  [[nodiscard]] std::uint16_t product_id() const;
  [[nodiscard]] std::uint8_t configuration_value() const { return config[5]; }
  [[nodiscard]] std::vector<EndpointInfo> endpoints() const;
  [[nodiscard]] bool has_alternate(std::uint8_t interface, std::uint8_t alternate) const;
};

// Two lines of hex bytes: the device descriptor, then the configuration set. Errors: "line {n}:
// not hex", "expected two lines of hex bytes", and the descriptor tree's own checks ("descriptor
// tree: ...").
Result<DescriptorSet> parse_descriptor_hex(std::string_view text);
// parse_descriptor_hex of a file's content; errors as above or "{path}: cannot read".
Result<DescriptorSet> load_descriptor_file(const std::string& path);

// The set of the wired pad 045e:02ea (model 1708), offered when no other device is given.
const DescriptorSet& default_descriptor_set();

// "aa bb cc" lowercase, one blank between bytes.
std::string hex_bytes(ByteView bytes);

}  // namespace tarvellon::phonesim
