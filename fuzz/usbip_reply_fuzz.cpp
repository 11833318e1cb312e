// Feeds arbitrary bytes to what the stand-in driver reads from a USB/IP server: the import
// reply (operation header and device record), the 48-byte reply header of a command, and the
// configuration set whose interrupt endpoints it drives. Decoded values must re-encode to the
// same meaningful bytes; an accepted endpoint pair must be what the input says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>

#include "protocol/records.hpp"
#include "protocol/usbip_header.hpp"
#include "usbip_tool/descriptors.hpp"

namespace {

using namespace tarvellon::protocol;

void check(bool condition) {
  if (!condition) std::abort();
}

void import_reply(const std::uint8_t* data) {
  const OpHeader op =
      decode_op_header(std::span<const std::uint8_t, OP_HEADER_SIZE>(data, OP_HEADER_SIZE));
  const auto again = encode_op_header(op);
  check(std::memcmp(again.data(), data, OP_HEADER_SIZE) == 0);
  const ExportedDevice device = decode_device_record(
      std::span<const std::uint8_t, DEVICE_RECORD_SIZE>(data + OP_HEADER_SIZE, DEVICE_RECORD_SIZE));
  auto record = encode_device_record(device);
  if (record.ok()) check(decode_device_record(*record) == device);
}

void reply_header(std::span<const std::uint8_t, USBIP_HEADER_SIZE> bytes) {
  auto header = decode_usbip_reply(bytes);
  if (!header.ok()) {
    const auto* invalid = std::get_if<InvalidValue>(&header.error());
    check(invalid != nullptr && invalid->field == "command");
    return;
  }
  check(std::holds_alternative<RetSubmit>(header->body) ||
        std::holds_alternative<RetUnlink>(header->body));
  const auto again = encode_usbip_header(*header);
  // A RET_SUBMIT carries 40 meaningful bytes, a RET_UNLINK 24; the rest is padding.
  const std::size_t meaningful = std::holds_alternative<RetSubmit>(header->body) ? 40 : 24;
  check(std::memcmp(again.data(), bytes.data(), meaningful) == 0);
}

void configuration(std::span<const std::uint8_t> set) {
  auto found = tarvellon::usbip_tool::interrupt_endpoints(set);
  if (!found.ok()) return;
  check((found->in.address & 0x80) != 0);
  check(found->out.address == 0 || (found->out.address & 0x80) == 0);
  // Each endpoint found is an endpoint descriptor of the input.
  for (const auto& ep : {found->in, found->out}) {
    if (ep.address == 0) continue;
    bool present = false;
    for (std::size_t i = 0; i + 7 <= set.size(); ++i) {
      present = present || (set[i] >= 7 && set[i + 1] == 0x05 && set[i + 2] == ep.address);
    }
    check(present);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= IMPORT_REPLY_SIZE) import_reply(data);
  if (size >= USBIP_HEADER_SIZE) {
    reply_header(std::span<const std::uint8_t, USBIP_HEADER_SIZE>(data, USBIP_HEADER_SIZE));
  }
  configuration(std::span<const std::uint8_t>(data, size));
  return 0;
}
