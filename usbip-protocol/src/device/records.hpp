// The server's records: device and server records and the descriptor dump arrive as LZ4 blocks
// in record frames; action requests arrive as messages. Parsers are pure and return nothing for
// any malformed input; the encoders produce what a server sends (used by the simulated phone).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvellon::device {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Record tags; each is also the largest decompressed size allowed for its record.
inline constexpr std::uint32_t DEVICE_RECORD_LEN = 572;
inline constexpr std::uint32_t SERVER_RECORD_LEN = 757;
inline constexpr std::uint32_t DESCRIPTOR_DUMP_LEN = 65911;
// Bytes at the start of a decompressed descriptor dump that precede the descriptors.
inline constexpr std::size_t DUMP_HEAD_LEN = 38;
inline constexpr std::size_t FIXED_STR_MAX = 64;

// Decompresses an LZ4 block into a buffer of at most `bound` bytes (never more is reserved);
// nothing for a malformed block or one whose output would exceed `bound`.
std::optional<Bytes> decompress_block(ByteView block, std::size_t bound);
// An LZ4 block of `raw` (LZ4_compress_default).
Bytes compress_block(ByteView raw);

// The bytes of `field` before its first zero byte (all of it without one), lossy UTF-8.
std::string read_text_field(ByteView field);
// read_text_field over at most the first 64 bytes of `field`.
std::string read_fixed_str(ByteView field);

// A device record; offsets in the decompressed record are in records.cpp. The fields named
// unused_* are parsed and encoded, but nothing in the program reads them.
struct DeviceRecord {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string meta;  // the device's description
  std::string name;
  std::uint32_t token = 0;
  bool in_use = false;      // state byte 3
  bool state_zero = false;  // state byte 0
  std::array<std::uint8_t, 16> unused_bytes{};
  std::uint32_t unused_u32_a = 0;
  std::string unused_text_a;
  std::uint32_t unused_u32_b = 0;
  std::uint8_t unused_byte = 0;
  std::string unused_text_b;
  std::string unused_text_c;
  std::string unused_text_d;
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

// A record frame body (tag 572): nothing unless it decompresses to exactly 572 bytes.
std::optional<DeviceRecord> parse_device_record(ByteView body);
// The 572 decompressed bytes of `record`; state byte 3 when in_use, 0 when state_zero, else 1.
// Texts longer than their field are cut to it.
std::array<std::uint8_t, DEVICE_RECORD_LEN> encode_device_record(const DeviceRecord& record);
// The record frame body: the compressed encoding.
Bytes device_record_frame_body(const DeviceRecord& record);

// A server record; unused_* as in DeviceRecord.
struct ServerRecord {
  std::string name;           // 128 bytes
  std::string unused_text_a;  // 32 bytes
  std::string unused_text_b;  // 512 bytes
  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

// An LZ4 block that decompresses to exactly 757 bytes; nothing otherwise.
std::optional<ServerRecord> parse_server_record(ByteView body);
// A record frame body (tag 757): decompressed once (at most 757 bytes) and the result handed to
// parse_server_record, which decompresses it again; nothing when either step fails.
std::optional<ServerRecord> parse_server_record_frame(ByteView frame_body);
std::array<std::uint8_t, SERVER_RECORD_LEN> encode_server_record(const ServerRecord& record);
// The record frame body that parse_server_record_frame reads: the encoding compressed twice.
Bytes server_record_frame_body(const ServerRecord& record);

// A descriptor dump frame body (tag 65911) decompressed into at most 65911 bytes; nothing for a
// malformed or larger block.
std::optional<Bytes> decompress_descriptor_dump(ByteView frame_body);
// The frame body of a dump: a zero head of DUMP_HEAD_LEN bytes, then `descriptors`, compressed.
// Precondition: DUMP_HEAD_LEN + descriptors.size() <= DESCRIPTOR_DUMP_LEN.
Bytes descriptor_dump_frame_body(ByteView descriptors);

struct ActionRequest {
  std::uint32_t arg = 0;  // the header's argument
  std::uint32_t request_tag = 0;
  std::string text;
  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

// A whole MSG_ACTION_REQUEST body: nothing unless at least 39 bytes, kind 0x47, n <= 512, the
// body holds the n bytes and they are valid UTF-8.
std::optional<ActionRequest> parse_action_request(ByteView body);

}  // namespace tarvellon::device
