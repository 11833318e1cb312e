// The 33-byte header at the start of every control frame body, the message kinds, and the
// numbering of tracked messages. Pure encoding and decoding, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvellon::wire {

inline constexpr std::size_t MESSAGE_HEADER_LEN = 33;
// Where each header field starts in a message body (little-endian); the bytes between are zero.
inline constexpr std::size_t HEADER_KIND_AT = 0;
inline constexpr std::size_t HEADER_TIMEOUT_AT = 1;
inline constexpr std::size_t HEADER_SEQ_AT = 5;
inline constexpr std::size_t HEADER_POINTER_AT = 17;
inline constexpr std::size_t HEADER_ARG_AT = 25;
inline constexpr std::size_t HEADER_PAYLOAD_LEN_AT = 29;

// Client to server.
inline constexpr std::uint8_t MSG_LOGIN = 0x00;
inline constexpr std::uint8_t MSG_OFFER_REQUEST = 0x09;
inline constexpr std::uint8_t MSG_CONTROL_TRANSFER = 0x0D;
inline constexpr std::uint8_t MSG_PONG = 0x0F;
inline constexpr std::uint8_t MSG_TRANSFER = 0x12;
inline constexpr std::uint8_t MSG_DESCRIPTOR_REQUEST = 0x19;
inline constexpr std::uint8_t MSG_CLAIM = 0x23;
inline constexpr std::uint8_t MSG_GREETING = 0x40;
inline constexpr std::uint8_t MSG_VIBRATION_REPORT = 0x42;
inline constexpr std::uint8_t MSG_CLOCK_PROBE = 0x43;
inline constexpr std::uint8_t MSG_LATENCY_REPORT = 0x45;
inline constexpr std::uint8_t MSG_ACTION_REPLY = 0x48;
// Server to client.
inline constexpr std::uint8_t MSG_GRANT = 0x07;
inline constexpr std::uint8_t MSG_HEARTBEAT = 0x0B;
inline constexpr std::uint8_t MSG_PING = 0x0C;
inline constexpr std::uint8_t MSG_TRANSFER_DATA = 0x0E;
inline constexpr std::uint8_t MSG_TRANSFER_RESULT = 0x13;
inline constexpr std::uint8_t MSG_VIBRATION_REQUEST = 0x41;
inline constexpr std::uint8_t MSG_CLOCK_REPLY = 0x44;
inline constexpr std::uint8_t MSG_TRANSFER_TIMING = 0x46;
inline constexpr std::uint8_t MSG_ACTION_REQUEST = 0x47;

inline constexpr std::uint16_t CONTROL_TIMEOUT_MS = 5000;
// "KLRT" as the high half of a tracked message's correlation key.
inline constexpr std::uint32_t POINTER_MARKER = 0x54524C4B;

// Header fields; every byte they do not cover is zero.
struct MessageHeader {
  std::uint8_t kind = 0;
  std::uint16_t timeout_ms = 0;
  std::uint32_t our_seq = 0;
  std::uint64_t our_pointer = 0;
  std::uint32_t arg = 0;
  std::uint32_t payload_len = 0;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// Writes the 33 header bytes at the start of `out` (precondition: out.size() >= 33), zeroing
// the unnamed bytes.
void encode_header(const MessageHeader& header, std::span<std::uint8_t> out);

// The header of a body; nothing when the body is shorter than 33 bytes.
std::optional<MessageHeader> decode_header(std::span<const std::uint8_t> body);

// The correlation key of tracked message `our_seq`: our_seq + POINTER_MARKER * 2^32.
constexpr std::uint64_t pointer_for(std::uint32_t our_seq) {
  return (static_cast<std::uint64_t>(POINTER_MARKER) << 32) | our_seq;
}
// The sequence number inside a correlation key (its low half).
constexpr std::uint32_t seq_of_pointer(std::uint64_t our_pointer) {
  return static_cast<std::uint32_t>(our_pointer);
}

// The sequence numbers of one connection's tracked messages: 1, 2, ..., 0xFFFFFFFF, 1, ...;
// 0 is never handed out.
class SeqCounter {
 public:
  constexpr SeqCounter() = default;
  // Starts at `next`; 0 starts at 1.
  constexpr explicit SeqCounter(std::uint32_t next) : next_(next == 0 ? 1 : next) {}

  // The number the next take() returns.
  [[nodiscard]] constexpr std::uint32_t peek() const { return next_; }
  // Hands out the next number and moves on.
  constexpr std::uint32_t take() {
    const std::uint32_t seq = next_;
    next_ = seq == 0xFFFFFFFFu ? 1u : seq + 1u;
    return seq;
  }

 private:
  std::uint32_t next_ = 1;
};

}  // namespace tarvellon::wire
