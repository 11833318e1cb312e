#include "device/records.hpp"

#include <lz4.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "base/utf8.hpp"
#include "wire/header.hpp"
#include "wire/le.hpp"
#include "wire/messages.hpp"

namespace tarvellon::device {

using wire::get_u16;
using wire::get_u32;
using wire::put_u16;
using wire::put_u32;

std::optional<Bytes> decompress_block(ByteView block, std::size_t bound) {
  if (block.empty() || block.size() > static_cast<std::size_t>(INT_MAX) || bound > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  // The bound, not anything the block claims, sizes the buffer.
  Bytes out(bound);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                    reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                                    static_cast<int>(bound));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes compress_block(ByteView raw) {
  assert(raw.size() <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE));
  const int src_len = static_cast<int>(raw.size());
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(src_len)));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                     reinterpret_cast<char*>(out.data()), src_len,
                                     static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

std::string read_text_field(ByteView field) {
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return utf8_lossy(field.first(static_cast<std::size_t>(end - field.begin())));
}

std::string read_fixed_str(ByteView field) {
  return read_text_field(field.first(std::min(field.size(), FIXED_STR_MAX)));
}

namespace {

// Copies `text` into the field at `at` of `width` bytes, cut to the width; the rest stays zero.
void put_text(std::span<std::uint8_t> out, std::size_t at, std::size_t width, std::string_view text) {
  const std::size_t n = std::min(width, text.size());
  if (n != 0) std::memcpy(out.data() + at, text.data(), n);
}

}  // namespace

std::optional<DeviceRecord> parse_device_record(ByteView body) {
  auto raw = decompress_block(body, DEVICE_RECORD_LEN);
  if (!raw || raw->size() < DEVICE_RECORD_LEN) return std::nullopt;
  ByteView b(*raw);
  DeviceRecord r;
  r.vendor_id = get_u16(b, 33);
  r.product_id = get_u16(b, 35);
  r.meta = read_fixed_str(b.subspan(37, 64));
  r.name = read_fixed_str(b.subspan(101, 64));
  r.token = get_u32(b, 165);
  r.in_use = b[169] == 3;
  r.state_zero = b[169] == 0;
  std::copy_n(b.begin() + 170, 16, r.bytes_170.begin());
  r.u32_186 = get_u32(b, 186);
  r.text_190 = read_fixed_str(b.subspan(190, 64));
  r.u32_254 = get_u32(b, 254);
  r.byte_258 = b[258];
  r.text_259 = read_fixed_str(b.subspan(259, 64));
  r.text_339 = read_fixed_str(b.subspan(339, 64));
  r.text_467 = read_fixed_str(b.subspan(467, 64));
  return r;
}

std::array<std::uint8_t, DEVICE_RECORD_LEN> encode_device_record(const DeviceRecord& r) {
  std::array<std::uint8_t, DEVICE_RECORD_LEN> out{};
  put_u16(out, 33, r.vendor_id);
  put_u16(out, 35, r.product_id);
  put_text(out, 37, 64, r.meta);
  put_text(out, 101, 64, r.name);
  put_u32(out, 165, r.token);
  out[169] = r.in_use ? 3 : (r.state_zero ? 0 : 1);
  std::copy(r.bytes_170.begin(), r.bytes_170.end(), out.begin() + 170);
  put_u32(out, 186, r.u32_186);
  put_text(out, 190, 64, r.text_190);
  put_u32(out, 254, r.u32_254);
  out[258] = r.byte_258;
  put_text(out, 259, 64, r.text_259);
  put_text(out, 339, 64, r.text_339);
  put_text(out, 467, 64, r.text_467);
  return out;
}

Bytes device_record_frame_body(const DeviceRecord& record) {
  return compress_block(encode_device_record(record));
}

std::optional<ServerRecord> parse_server_record(ByteView body) {
  auto raw = decompress_block(body, SERVER_RECORD_LEN);
  if (!raw || raw->size() < SERVER_RECORD_LEN) return std::nullopt;
  ByteView b(*raw);
  return ServerRecord{read_text_field(b.subspan(34, 128)), read_text_field(b.subspan(162, 32)),
                      read_text_field(b.subspan(221, 512))};
}

std::optional<ServerRecord> parse_server_record_frame(ByteView frame_body) {
  auto once = decompress_block(frame_body, SERVER_RECORD_LEN);
  if (!once) return std::nullopt;
  return parse_server_record(*once);
}

std::array<std::uint8_t, SERVER_RECORD_LEN> encode_server_record(const ServerRecord& r) {
  std::array<std::uint8_t, SERVER_RECORD_LEN> out{};
  put_text(out, 34, 128, r.name);
  put_text(out, 162, 32, r.text_162);
  put_text(out, 221, 512, r.text_221);
  return out;
}

Bytes server_record_frame_body(const ServerRecord& record) {
  // The reader decompresses the frame body and then parses the result as a block again.
  return compress_block(compress_block(encode_server_record(record)));
}

std::optional<Bytes> decompress_descriptor_dump(ByteView frame_body) {
  return decompress_block(frame_body, DESCRIPTOR_DUMP_LEN);
}

Bytes descriptor_dump_frame_body(ByteView descriptors) {
  assert(DUMP_HEAD_LEN + descriptors.size() <= DESCRIPTOR_DUMP_LEN);
  Bytes raw(DUMP_HEAD_LEN + descriptors.size());
  if (!descriptors.empty()) std::memcpy(raw.data() + DUMP_HEAD_LEN, descriptors.data(), descriptors.size());
  return compress_block(raw);
}

std::optional<ActionRequest> parse_action_request(ByteView body) {
  if (body.size() < wire::ACTION_REQUEST_MIN || body[0] != wire::MSG_ACTION_REQUEST) return std::nullopt;
  const std::size_t n = get_u16(body, 37);
  if (n > wire::ACTION_TEXT_MAX || body.size() < wire::ACTION_REQUEST_MIN + n) return std::nullopt;
  auto text = body.subspan(wire::ACTION_REQUEST_MIN, n);
  if (!is_valid_utf8(text)) return std::nullopt;
  return ActionRequest{get_u32(body, 25), get_u32(body, 33), std::string(text.begin(), text.end())};
}

}  // namespace tarvellon::device
