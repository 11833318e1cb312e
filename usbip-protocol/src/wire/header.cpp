/*
 * Writes and reads the 33-byte message header at fixed little-endian offsets. Decoding checks only
 * the body's length, so any kind or field values come back exactly as read.
 */
#include "wire/header.hpp"

#include <algorithm>

#include "wire/le.hpp"

namespace tarvellon::wire {

void encode_header(const MessageHeader& header, std::span<std::uint8_t> out) {
  // Zeroing covers the gaps between fields, bytes 3 to 4 and 9 to 16.
  std::fill_n(out.begin(), MESSAGE_HEADER_LEN, std::uint8_t{0});
  out[HEADER_KIND_AT] = header.kind;
  put_u16(out, HEADER_TIMEOUT_AT, header.timeout_ms);
  put_u32(out, HEADER_SEQ_AT, header.our_seq);
  put_u64(out, HEADER_POINTER_AT, header.our_pointer);
  put_u32(out, HEADER_ARG_AT, header.arg);
  put_u32(out, HEADER_PAYLOAD_LEN_AT, header.payload_len);
}

std::optional<MessageHeader> decode_header(std::span<const std::uint8_t> body) {
  // A longer body is accepted; its bytes after 33 are the payload and are not read here.
  if (body.size() < MESSAGE_HEADER_LEN) return std::nullopt;
  MessageHeader h;
  h.kind = body[HEADER_KIND_AT];
  h.timeout_ms = get_u16(body, HEADER_TIMEOUT_AT);
  h.our_seq = get_u32(body, HEADER_SEQ_AT);
  h.our_pointer = get_u64(body, HEADER_POINTER_AT);
  h.arg = get_u32(body, HEADER_ARG_AT);
  h.payload_len = get_u32(body, HEADER_PAYLOAD_LEN_AT);
  return h;
}

}  // namespace tarvellon::wire
