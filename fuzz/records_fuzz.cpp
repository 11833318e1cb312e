// The three record parsers and the descriptor dump decompression over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/utf8.hpp"
#include "device/records.hpp"
#include "wire/messages.hpp"

using namespace tarvellon::device;
using tarvellon::is_valid_utf8;
using tarvellon::utf8_lossy;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool valid(const std::string& s) {
  return is_valid_utf8(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto r = parse_device_record(in)) {
    check(valid(r->meta) && valid(r->name) && valid(r->unused_text_a) && valid(r->unused_text_b) &&
          valid(r->unused_text_c) && valid(r->unused_text_d));
  }
  if (auto r = parse_server_record(in))
    check(valid(r->name) && valid(r->unused_text_a) && valid(r->unused_text_b));
  (void)parse_server_record_frame(in);
  if (auto dump = decompress_descriptor_dump(in)) check(dump->size() <= DESCRIPTOR_DUMP_LEN);
  if (auto a = parse_action_request(in)) {
    check(valid(a->text) && a->text.size() <= tarvellon::wire::ACTION_TEXT_MAX);
  }
  // Random bytes rarely form a block of the right size; these reach every field reader.
  Bytes device_raw(in.begin(), in.end());
  device_raw.resize(DEVICE_RECORD_LEN);
  auto device = parse_device_record(compress_block(device_raw));
  check(device.has_value() && valid(device->meta) && valid(device->name));
  Bytes server_raw(in.begin(), in.end());
  server_raw.resize(SERVER_RECORD_LEN);
  auto server = parse_server_record_frame(compress_block(compress_block(server_raw)));
  check(server.has_value() && valid(server->name) && valid(server->unused_text_b));

  check(valid(read_fixed_str(in)) && read_fixed_str(in).size() <= 3 * FIXED_STR_MAX);
  // The lossy form of anything is valid UTF-8; valid input comes back unchanged.
  auto lossy = utf8_lossy(in);
  check(valid(lossy));
  if (is_valid_utf8(in))
    check(lossy.size() == size && (size == 0 || std::memcmp(lossy.data(), data, size) == 0));
  return 0;
}
