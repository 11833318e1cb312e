/*
 * Turns the server's LZ4-compressed record frame bodies into DeviceRecord and ServerRecord values.
 * It also returns the raw descriptor dump, parses action request messages, and builds the matching
 * frame bodies for the sending side. Each record parser decompresses into a buffer sized by the
 * record's length constant and gives nothing unless the output is exactly that long, so the fixed
 * offsets below always fall inside it. Texts are read up to the first zero byte as lossy UTF-8,
 * while the encoders write them zero-padded and cut to their field width. Server record frames are
 * compressed twice, so their reader decompresses twice.
 */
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
  // LZ4 takes int sizes, so a block or bound past INT_MAX is refused before any cast; an empty
  // block is refused too.
  if (block.empty() || block.size() > static_cast<std::size_t>(INT_MAX) ||
      bound > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  // The bound, not anything the block claims, sizes the buffer.
  Bytes out(bound);
  // LZ4_decompress_safe returns the number of bytes written, or a negative value when the block is
  // malformed or would need more than `bound` bytes of output.
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(bound));
  if (n < 0) return std::nullopt;
  // Shrinks the zero-filled buffer to the bytes actually produced; the record parsers then compare
  // this size with their record length.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes compress_block(ByteView raw) {
  // LZ4 compresses at most LZ4_MAX_INPUT_SIZE bytes, and the int cast below relies on the same
  // limit.
  assert(raw.size() <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE));
  const int src_len = static_cast<int>(raw.size());
  // LZ4_compressBound is the worst-case output size for src_len bytes, so the buffer is large
  // enough for any input.
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(src_len)));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                     reinterpret_cast<char*>(out.data()), src_len,
                                     static_cast<int>(out.size()));
  // LZ4 returns 0 on failure; the result is then empty rather than being resized to a negative
  // size.
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

std::string read_text_field(ByteView field) {
  // The text ends at the first zero byte or at the field's end: bytes 'a','b',0,'c','d' read as
  // "ab", and a field with no zero is read whole.
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return utf8_lossy(field.first(static_cast<std::size_t>(end - field.begin())));
}

std::string read_fixed_str(ByteView field) {
  // Only the first FIXED_STR_MAX (64) bytes are looked at; a shorter field is taken as it is.
  return read_text_field(field.first(std::min(field.size(), FIXED_STR_MAX)));
}

namespace {

// Where each field starts in a decompressed device record (little-endian); the bytes between the
// fields are not read. Texts are TEXT_WIDTH bytes.
constexpr std::size_t TEXT_WIDTH = FIXED_STR_MAX;
// Worked layout: vendor and product ids are u16s at 33 and 35, meta spans 37..100 and name
// 101..164 (64 bytes each), the token is a u32 at 165..168 and the state byte sits at 169; bytes
// 0..32 are never read.
constexpr std::size_t DEV_VENDOR_AT = 33;
constexpr std::size_t DEV_PRODUCT_AT = 35;
constexpr std::size_t DEV_META_AT = 37;
constexpr std::size_t DEV_NAME_AT = 101;
constexpr std::size_t DEV_TOKEN_AT = 165;
constexpr std::size_t DEV_STATE_AT = 169;
// The 16 unused bytes end at 186. A u32 (186..189) and a 64-byte text (190..253) follow, then a
// u32 at 254, a byte at 258, and texts at 259, 339 and 467, the last ending at 531 inside the
// 572-byte record.
constexpr std::size_t DEV_UNUSED_BYTES_AT = 170;
constexpr std::size_t DEV_UNUSED_U32_A_AT = 186;
constexpr std::size_t DEV_UNUSED_TEXT_A_AT = 190;
constexpr std::size_t DEV_UNUSED_U32_B_AT = 254;
constexpr std::size_t DEV_UNUSED_BYTE_AT = 258;
constexpr std::size_t DEV_UNUSED_TEXT_B_AT = 259;
constexpr std::size_t DEV_UNUSED_TEXT_C_AT = 339;
constexpr std::size_t DEV_UNUSED_TEXT_D_AT = 467;
// A parsed 3 sets in_use and a parsed 0 sets state_zero; any other byte sets neither, and encoding
// writes 1 for that case.
constexpr std::uint8_t STATE_IN_USE = 3;
constexpr std::uint8_t STATE_ZERO = 0;
constexpr std::uint8_t STATE_OTHER = 1;

// Fields of a decompressed server record: offset and width of each text.
constexpr std::size_t SRV_NAME_AT = 34;
// Server texts have their own widths: name spans 34..161, the next text 162..193 and the last
// 221..732, so they are read with read_text_field rather than read_fixed_str.
constexpr std::size_t SRV_NAME_WIDTH = 128;
constexpr std::size_t SRV_UNUSED_TEXT_A_AT = 162;
constexpr std::size_t SRV_UNUSED_TEXT_A_WIDTH = 32;
constexpr std::size_t SRV_UNUSED_TEXT_B_AT = 221;
constexpr std::size_t SRV_UNUSED_TEXT_B_WIDTH = 512;

// Together with the exact-length checks in the parsers, these asserts keep every subspan and get_*
// call inside the decompressed buffer.
static_assert(DEV_UNUSED_TEXT_D_AT + TEXT_WIDTH <= DEVICE_RECORD_LEN);
static_assert(SRV_UNUSED_TEXT_B_AT + SRV_UNUSED_TEXT_B_WIDTH <= SERVER_RECORD_LEN);

// Action request fields after the header: the text's length, then the text.
constexpr std::size_t ACTION_TAG_AT = wire::MESSAGE_HEADER_LEN;
// The u32 request tag sits right after the header and the u16 text length after it; the assert
// ties the text's start to ACTION_REQUEST_MIN.
constexpr std::size_t ACTION_TEXT_LEN_AT = ACTION_TAG_AT + 4;
static_assert(ACTION_TEXT_LEN_AT + 2 == wire::ACTION_REQUEST_MIN);

// Copies `text` into the field at `at` of `width` bytes, cut to the width; the rest stays zero.
void put_text(std::span<std::uint8_t> out, std::size_t at, std::size_t width,
              std::string_view text) {
  // No terminator is written, so a text of 64 or more bytes fills its field and read_text_field
  // reads all 64 back. Nothing is copied for an empty text, and the caller's constants keep at +
  // width inside out.
  const std::size_t n = std::min(width, text.size());
  if (n != 0) std::memcpy(out.data() + at, text.data(), n);
}

}  // namespace

std::optional<DeviceRecord> parse_device_record(ByteView body) {
  auto raw = decompress_block(body, DEVICE_RECORD_LEN);
  // The bound caps the output at 572 bytes, so this check passes only for exactly 572; shorter
  // outputs are refused before any offset is read.
  if (!raw || raw->size() < DEVICE_RECORD_LEN) return std::nullopt;
  ByteView b(*raw);
  DeviceRecord r;
  r.vendor_id = get_u16(b, DEV_VENDOR_AT);
  r.product_id = get_u16(b, DEV_PRODUCT_AT);
  r.meta = read_fixed_str(b.subspan(DEV_META_AT, TEXT_WIDTH));
  r.name = read_fixed_str(b.subspan(DEV_NAME_AT, TEXT_WIDTH));
  r.token = get_u32(b, DEV_TOKEN_AT);
  // Both flags come from the same byte, so at most one of them is true after parsing.
  r.in_use = b[DEV_STATE_AT] == STATE_IN_USE;
  r.state_zero = b[DEV_STATE_AT] == STATE_ZERO;
  std::copy_n(b.begin() + DEV_UNUSED_BYTES_AT, r.unused_bytes.size(), r.unused_bytes.begin());
  r.unused_u32_a = get_u32(b, DEV_UNUSED_U32_A_AT);
  r.unused_text_a = read_fixed_str(b.subspan(DEV_UNUSED_TEXT_A_AT, TEXT_WIDTH));
  r.unused_u32_b = get_u32(b, DEV_UNUSED_U32_B_AT);
  r.unused_byte = b[DEV_UNUSED_BYTE_AT];
  r.unused_text_b = read_fixed_str(b.subspan(DEV_UNUSED_TEXT_B_AT, TEXT_WIDTH));
  r.unused_text_c = read_fixed_str(b.subspan(DEV_UNUSED_TEXT_C_AT, TEXT_WIDTH));
  r.unused_text_d = read_fixed_str(b.subspan(DEV_UNUSED_TEXT_D_AT, TEXT_WIDTH));
  return r;
}

std::array<std::uint8_t, DEVICE_RECORD_LEN> encode_device_record(const DeviceRecord& r) {
  std::array<std::uint8_t, DEVICE_RECORD_LEN> out{};
  put_u16(out, DEV_VENDOR_AT, r.vendor_id);
  put_u16(out, DEV_PRODUCT_AT, r.product_id);
  put_text(out, DEV_META_AT, TEXT_WIDTH, r.meta);
  put_text(out, DEV_NAME_AT, TEXT_WIDTH, r.name);
  put_u32(out, DEV_TOKEN_AT, r.token);
  // in_use takes precedence, so a record with both flags set encodes as 3. A record with neither
  // encodes as 1, even if it was parsed from a state byte such as 2.
  out[DEV_STATE_AT] = r.in_use ? STATE_IN_USE : (r.state_zero ? STATE_ZERO : STATE_OTHER);
  std::copy(r.unused_bytes.begin(), r.unused_bytes.end(), out.begin() + DEV_UNUSED_BYTES_AT);
  put_u32(out, DEV_UNUSED_U32_A_AT, r.unused_u32_a);
  put_text(out, DEV_UNUSED_TEXT_A_AT, TEXT_WIDTH, r.unused_text_a);
  put_u32(out, DEV_UNUSED_U32_B_AT, r.unused_u32_b);
  out[DEV_UNUSED_BYTE_AT] = r.unused_byte;
  put_text(out, DEV_UNUSED_TEXT_B_AT, TEXT_WIDTH, r.unused_text_b);
  put_text(out, DEV_UNUSED_TEXT_C_AT, TEXT_WIDTH, r.unused_text_c);
  put_text(out, DEV_UNUSED_TEXT_D_AT, TEXT_WIDTH, r.unused_text_d);
  return out;
}

Bytes device_record_frame_body(const DeviceRecord& record) {
  // Compressed once; parse_device_record reads it back with a single decompression.
  return compress_block(encode_device_record(record));
}

std::optional<ServerRecord> parse_server_record(ByteView body) {
  auto raw = decompress_block(body, SERVER_RECORD_LEN);
  // As for device records, only an output of exactly 757 bytes passes.
  if (!raw || raw->size() < SERVER_RECORD_LEN) return std::nullopt;
  ByteView b(*raw);
  return ServerRecord{read_text_field(b.subspan(SRV_NAME_AT, SRV_NAME_WIDTH)),
                      read_text_field(b.subspan(SRV_UNUSED_TEXT_A_AT, SRV_UNUSED_TEXT_A_WIDTH)),
                      read_text_field(b.subspan(SRV_UNUSED_TEXT_B_AT, SRV_UNUSED_TEXT_B_WIDTH))};
}

std::optional<ServerRecord> parse_server_record_frame(ByteView frame_body) {
  // The frame body decompresses to at most 757 bytes, and that output must itself be an LZ4 block,
  // which parse_server_record decompresses to exactly 757 bytes.
  auto once = decompress_block(frame_body, SERVER_RECORD_LEN);
  if (!once) return std::nullopt;
  return parse_server_record(*once);
}

std::array<std::uint8_t, SERVER_RECORD_LEN> encode_server_record(const ServerRecord& r) {
  std::array<std::uint8_t, SERVER_RECORD_LEN> out{};
  put_text(out, SRV_NAME_AT, SRV_NAME_WIDTH, r.name);
  put_text(out, SRV_UNUSED_TEXT_A_AT, SRV_UNUSED_TEXT_A_WIDTH, r.unused_text_a);
  put_text(out, SRV_UNUSED_TEXT_B_AT, SRV_UNUSED_TEXT_B_WIDTH, r.unused_text_b);
  return out;
}

Bytes server_record_frame_body(const ServerRecord& record) {
  // The reader decompresses the frame body and then parses the result as a block again.
  return compress_block(compress_block(encode_server_record(record)));
}

std::optional<Bytes> decompress_descriptor_dump(ByteView frame_body) {
  // Unlike the record parsers, this accepts any output length up to 65911 bytes, including one
  // shorter than DUMP_HEAD_LEN.
  return decompress_block(frame_body, DESCRIPTOR_DUMP_LEN);
}

Bytes descriptor_dump_frame_body(ByteView descriptors) {
  assert(DUMP_HEAD_LEN + descriptors.size() <= DESCRIPTOR_DUMP_LEN);
  // The buffer is zero-filled, so the 38-byte head stays zero; for example, 100 descriptor bytes
  // give 138 raw bytes before compression.
  Bytes raw(DUMP_HEAD_LEN + descriptors.size());
  if (!descriptors.empty())
    std::memcpy(raw.data() + DUMP_HEAD_LEN, descriptors.data(), descriptors.size());
  return compress_block(raw);
}

std::optional<ActionRequest> parse_action_request(ByteView body) {
  // Refuses bodies too short for the header, tag and text length, and bodies whose kind byte is
  // not MSG_ACTION_REQUEST.
  if (body.size() < wire::ACTION_REQUEST_MIN ||
      body[wire::HEADER_KIND_AT] != wire::MSG_ACTION_REQUEST)
    return std::nullopt;
  const std::size_t n = get_u16(body, ACTION_TEXT_LEN_AT);
  // n comes from a u16, so the sum cannot overflow. For example, n = 5 needs at least
  // ACTION_REQUEST_MIN + 5 bytes; bytes past the text are ignored.
  if (n > wire::ACTION_TEXT_MAX || body.size() < wire::ACTION_REQUEST_MIN + n) return std::nullopt;
  auto text = body.subspan(wire::ACTION_REQUEST_MIN, n);
  // Unlike the record texts, invalid UTF-8 here rejects the whole request instead of being
  // replaced.
  if (!is_valid_utf8(text)) return std::nullopt;
  // arg is read from the header's argument field, and request_tag from the word right after the
  // header.
  return ActionRequest{get_u32(body, wire::HEADER_ARG_AT), get_u32(body, ACTION_TAG_AT),
                       std::string(text.begin(), text.end())};
}

}  // namespace tarvellon::device
