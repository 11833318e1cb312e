// Feeds arbitrary bytes to the parsers of driver input: the descriptor tree, the USB/IP command
// header and the import request's busid field. Decoded values must re-encode to the same bytes,
// and a submit the reader would let through must fit one frame to the phone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>

#include "protocol/descriptor_tree.hpp"
#include "protocol/records.hpp"
#include "protocol/usbip_header.hpp"
#include "wire/frame.hpp"
#include "wire/messages.hpp"

namespace {

using namespace tarvellon::protocol;

void check(bool condition) {
  if (!condition) std::abort();
}

void descriptor_tree(std::span<const std::uint8_t> data) {
  auto tree = parse_descriptor_tree(data);
  if (!tree.ok()) {
    (void)wire_error_text(tree.error());
    return;
  }
  check(data.size() >= 27);
  check(tree->bNumInterfaces == data[22]);
  auto record = encode_device_record(exported_device(*tree));
  check(record.ok());
  check(decode_device_record(*record) == exported_device(*tree));
}

void command(std::span<const std::uint8_t, USBIP_HEADER_SIZE> bytes) {
  auto header = decode_usbip_command(bytes);
  if (!header.ok()) {
    const auto* invalid = std::get_if<InvalidValue>(&header.error());
    check(invalid != nullptr);
    return;
  }
  if (const auto* submit = std::get_if<CmdSubmit>(&header->body)) {
    // Whatever the header says, an admitted submit's OUT data fits one frame to the phone.
    const std::size_t out = submit_out_length(header->direction, *submit);
    check(out == 0 || header->direction == USBIP_DIR_OUT);
    if (!submit_too_long(*submit)) {
      check(out <= static_cast<std::size_t>(MAX_SUBMIT_LENGTH));
      check(tarvellon::wire::MESSAGE_HEADER_LEN + 8 + tarvellon::wire::TRANSFER_HEAD_LEN + out <=
            tarvellon::wire::MAX_BODY);
    }
  }
  const auto again = encode_usbip_header(*header);
  // A submit carries all 48 bytes; an unlink keeps only its first 24, the rest is padding.
  const std::size_t meaningful = std::holds_alternative<CmdSubmit>(header->body) ? 48 : 24;
  check(std::memcmp(again.data(), bytes.data(), meaningful) == 0);
  for (std::size_t i = meaningful; i < USBIP_HEADER_SIZE; ++i) check(again[i] == 0);
}

void busid(std::span<const std::uint8_t, BUSID_FIELD_SIZE> field) {
  const std::string text = decode_busid_field(field);
  // The text is valid UTF-8 without zeros: reading it again changes nothing.
  check(text.find('\0') == std::string::npos);
  const std::span<const std::uint8_t> text_bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size());
  check(utf8_lossy(text_bytes) == text);
  auto request = encode_import_request(text);
  if (request.ok()) {
    check(decode_busid_field(std::span<const std::uint8_t, BUSID_FIELD_SIZE>(
              request->data() + OP_HEADER_SIZE, BUSID_FIELD_SIZE)) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  descriptor_tree(input);
  if (size >= USBIP_HEADER_SIZE) {
    command(std::span<const std::uint8_t, USBIP_HEADER_SIZE>(data, USBIP_HEADER_SIZE));
  }
  if (size >= BUSID_FIELD_SIZE) {
    busid(std::span<const std::uint8_t, BUSID_FIELD_SIZE>(data, BUSID_FIELD_SIZE));
  }
  return 0;
}
