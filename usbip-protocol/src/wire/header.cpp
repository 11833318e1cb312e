#include "wire/header.hpp"

#include <algorithm>

#include "wire/le.hpp"

namespace tarvellon::wire {

void encode_header(const MessageHeader& header, std::span<std::uint8_t> out) {
  std::fill_n(out.begin(), MESSAGE_HEADER_LEN, std::uint8_t{0});
  out[0] = header.kind;
  put_u16(out, 1, header.timeout_ms);
  put_u32(out, 5, header.our_seq);
  put_u64(out, 17, header.our_pointer);
  put_u32(out, 25, header.arg);
  put_u32(out, 29, header.payload_len);
}

std::optional<MessageHeader> decode_header(std::span<const std::uint8_t> body) {
  if (body.size() < MESSAGE_HEADER_LEN) return std::nullopt;
  MessageHeader h;
  h.kind = body[0];
  h.timeout_ms = get_u16(body, 1);
  h.our_seq = get_u32(body, 5);
  h.our_pointer = get_u64(body, 17);
  h.arg = get_u32(body, 25);
  h.payload_len = get_u32(body, 29);
  return h;
}

}  // namespace tarvellon::wire
