/*
 * Validates a device descriptor followed by its configuration set and copies the identity fields
 * into a DescriptorTree. It checks the device header, then the configuration header and its
 * wTotalLength. It then walks every descriptor in the set, checking lengths and counting
 * interfaces against bNumInterfaces, and returns the first error found.
 */
#include "protocol/descriptor_tree.hpp"

#include <cstddef>

#include "protocol/byte_order.hpp"

namespace tarvellon::protocol {
namespace {

constexpr std::size_t kDeviceLen = 18;
constexpr std::size_t kConfigHeadLen = 9;
constexpr std::uint8_t kTypeDevice = 1;
constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeInterface = 4;

}  // namespace

WireResult<DescriptorTree> parse_descriptor_tree(std::span<const std::uint8_t> blob) {
  const std::size_t len = blob.size();
  const std::uint8_t* b = blob.data();
  if (len < kDeviceLen) return WireError(Truncated{kDeviceLen, len});
  if (b[0] < kDeviceLen || b[1] != kTypeDevice) return WireError(InvalidValue{"device", b[1]});
  const std::size_t config = kDeviceLen;
  if (len < config + kConfigHeadLen) return WireError(Truncated{config + kConfigHeadLen, len});
  if (b[config] < kConfigHeadLen || b[config + 1] != kTypeConfiguration) {
    return WireError(InvalidValue{"configuration", b[config + 1]});
  }
  // wTotalLength counts from the configuration descriptor, so the blob must hold it plus the 18
  // device bytes; any bytes beyond total are ignored.
  const std::size_t total = std::size_t{bytes::le16(b + config + 2)} + kDeviceLen;
  if (total > len) return WireError(Truncated{total, len});

  // Interfaces are counted by their first alternate setting only, as bNumInterfaces counts them.
  std::uint32_t interfaces = 0;
  // The walk starts right after the 9-byte configuration head.
  for (std::size_t off = config + kConfigHeadLen; off < total;) {
    const std::uint8_t length = b[off];
    // A length under 2 would never move off past total, and one reaching beyond total would read
    // outside the set.
    if (length < 2 || off + length > total) return WireError(InvalidValue{"bLength", length});
    // For example, interface 0 alt 0, interface 0 alt 1 and interface 1 alt 0 count as 2.
    if (length >= 9 && b[off + 1] == kTypeInterface && b[off + 3] == 0) ++interfaces;
    off += length;
  }
  const std::uint8_t declared = b[config + 4];
  if (interfaces != declared) return WireError(InvalidValue{"bNumInterfaces", declared});

  DescriptorTree tree;
  // Device descriptor fields sit at fixed little-endian offsets; bNumConfigurations is its last
  // byte, 17.
  tree.idVendor = bytes::le16(b + 8);
  tree.idProduct = bytes::le16(b + 10);
  tree.bcdDevice = bytes::le16(b + 12);
  tree.bDeviceClass = b[4];
  tree.bDeviceSubClass = b[5];
  tree.bDeviceProtocol = b[6];
  tree.bNumConfigurations = b[17];
  tree.bConfigurationValue = b[config + 5];
  tree.bNumInterfaces = declared;
  return tree;
}

}  // namespace tarvellon::protocol
