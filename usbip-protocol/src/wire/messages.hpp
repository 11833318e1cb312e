// Builders and decoders of every message of the session protocol, both directions. A builder
// returns a whole control frame body (header and payload); a decoder takes a whole body and
// returns nothing when it is not of its kind or shorter than the kind's least length. Decoded
// byte ranges are views into the body given. No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "wire/header.hpp"

namespace tarvellon::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t NAME_FIELD_LEN = 64;
inline constexpr std::size_t LOGIN_LEN = 165;
inline constexpr std::uint32_t LOGIN_VERSION = 0x00020006;
inline constexpr std::uint16_t EXT_VERSION = 1;
inline constexpr std::uint32_t EXT_CAPABILITIES = 3;  // haptics and latency
inline constexpr std::uint32_t TRANSFER_CODE_IN = 256;
inline constexpr std::uint32_t TRANSFER_CODE_OUT = 258;
inline constexpr std::size_t TRANSFER_HEAD_LEN = 13;
inline constexpr std::size_t ACTION_TEXT_MAX = 512;
inline constexpr std::uint16_t LATENCY_WINDOW_MS = 5000;

// Least lengths of the messages the client reads.
inline constexpr std::size_t GRANT_TOKEN_END = 29;
inline constexpr std::size_t TRANSFER_DATA_MIN = 49;
inline constexpr std::size_t TRANSFER_RESULT_MIN = 37;
inline constexpr std::size_t VIBRATION_REQUEST_MIN = 48;
inline constexpr std::size_t CLOCK_REPLY_MIN = 49;
inline constexpr std::size_t TRANSFER_TIMING_MIN = 49;
inline constexpr std::size_t ACTION_REQUEST_MIN = 39;

// The kind byte of a body; nothing for an empty body.
std::optional<std::uint8_t> message_kind(ByteView body);

using ::tarvellon::clip_utf8;

// ---- untracked messages built by the client ----

// A 33-byte body: header with `kind` and `arg`, every other byte zero.
Bytes build_token_message(std::uint8_t kind, std::uint32_t arg);

// MSG_LOGIN, 165 bytes: both names cut to at most 63 bytes on a character boundary.
Bytes build_login(std::string_view product_name, std::string_view client_name);
struct LoginMessage {
  std::string product_name;  // bytes before the field's first zero byte
  std::string client_name;
  std::uint32_t version = 0;
  friend bool operator==(const LoginMessage&, const LoginMessage&) = default;
};
std::optional<LoginMessage> decode_login(ByteView body);

// MSG_GREETING, 39 bytes: EXT_VERSION and EXT_CAPABILITIES.
Bytes build_greeting();
struct Greeting {
  std::uint16_t version = 0;
  std::uint32_t capabilities = 0;
  friend bool operator==(const Greeting&, const Greeting&) = default;
};
std::optional<Greeting> decode_greeting(ByteView body);

// MSG_PONG, 37 bytes: bytes 33-36 of the ping, or zeros when the ping is shorter than 37.
Bytes build_pong(ByteView ping_body);
std::optional<std::array<std::uint8_t, 4>> decode_pong(ByteView body);

// MSG_CLOCK_PROBE, 41 bytes.
Bytes build_clock_probe(std::uint64_t client_us);
std::optional<std::uint64_t> decode_clock_probe(ByteView body);

// MSG_ACTION_REPLY, 39 + n bytes: n = text length but at most ACTION_TEXT_MAX (first n bytes).
Bytes build_action_reply(std::uint32_t token, std::uint32_t request_tag, std::string_view text);
struct ActionReply {
  std::uint32_t token = 0;
  std::uint32_t request_tag = 0;
  std::string text;
  friend bool operator==(const ActionReply&, const ActionReply&) = default;
};
// Nothing also when the body holds fewer than the n text bytes it declares.
std::optional<ActionReply> decode_action_reply(ByteView body);

// MSG_VIBRATION_REPORT, 48 bytes.
struct VibrationReport {
  std::uint32_t token = 0;
  std::uint32_t request_id = 0;
  std::int32_t result = 0;
  std::array<std::uint8_t, 4> levels{};  // left trigger, right trigger, left main, right main
  std::uint8_t step = 0;                 // from 1; 0 when no step was played
  bool last = false;
  friend bool operator==(const VibrationReport&, const VibrationReport&) = default;
};
Bytes build_vibration_report(const VibrationReport& report);
std::optional<VibrationReport> decode_vibration_report(ByteView body);

// MSG_LATENCY_REPORT, 65 bytes.
struct LatencyReport {
  std::uint32_t token = 0;
  std::uint16_t window_ms = LATENCY_WINDOW_MS;
  std::uint16_t sample_count = 0;
  std::uint32_t median_us = 0;
  std::uint32_t p95_us = 0;
  std::uint32_t max_us = 0;
  std::uint32_t rtt_us = 0;
  std::int64_t offset_us = 0;
  std::uint32_t in_completions = 0;
  friend bool operator==(const LatencyReport&, const LatencyReport&) = default;
};
Bytes build_latency_report(const LatencyReport& report);
std::optional<LatencyReport> decode_latency_report(ByteView body);

// The device descriptor and the whole configuration set at the start of a descriptor dump (its
// head already skipped): when the dump is longer than 21 bytes, byte 1 is 1 and byte 19 is 2,
// the first min(size, wTotalLength + 18) bytes (wTotalLength = u16 at 20); else all of it.
ByteView clip_descriptor_dump(ByteView dump);

// ---- tracked messages ----

// The 13-byte transfer head (u32 endpoint, u32 code, one zero byte, u32 length) then `data`.
Bytes build_transfer_head(std::uint8_t endpoint, std::uint32_t transfer_code, std::uint32_t length,
                          ByteView data);

struct TrackedMessage {
  std::uint32_t our_seq = 0;
  std::uint64_t our_pointer = 0;
  Bytes body;
};
// Takes the next number from `seq` (it moves on even if the message is never sent) and builds
// the header (kind, timeout_ms, our_seq, our_pointer, arg, payload_len) followed by `payload`.
TrackedMessage build_tracked(SeqCounter& seq, std::uint8_t kind, std::uint16_t timeout_ms,
                             std::uint32_t arg, ByteView payload);
// MSG_CONTROL_TRANSFER: timeout CONTROL_TIMEOUT_MS, payload = setup packet then OUT data.
TrackedMessage build_control_transfer(SeqCounter& seq, const std::array<std::uint8_t, 8>& setup,
                                      ByteView out_data, std::uint32_t token);
// MSG_TRANSFER OUT: payload = build_transfer_head(endpoint, TRANSFER_CODE_OUT, data size, data).
TrackedMessage build_out_transfer(SeqCounter& seq, std::uint8_t endpoint, ByteView data,
                                  std::uint32_t token);
// MSG_TRANSFER IN: endpoint with bit 7 set, TRANSFER_CODE_IN, `length` bytes requested.
TrackedMessage build_in_transfer(SeqCounter& seq, std::uint8_t endpoint, std::uint32_t length,
                                 std::uint32_t token);

struct ControlTransferMessage {
  MessageHeader header;
  std::array<std::uint8_t, 8> setup{};
  ByteView out_data;
};
std::optional<ControlTransferMessage> decode_control_transfer(ByteView body);

struct TransferMessage {
  MessageHeader header;
  std::uint32_t endpoint = 0;
  std::uint32_t transfer_code = 0;
  std::uint32_t length = 0;
  ByteView data;
};
std::optional<TransferMessage> decode_transfer(ByteView body);

// ---- messages built by the server ----

// MSG_GRANT: build_token_message(MSG_GRANT, token).
Bytes build_grant(std::uint32_t token);
// The granted token: the u32 at 25, 0 when the body is shorter than 29 bytes.
std::uint32_t grant_token(ByteView body);

// MSG_HEARTBEAT, 33 bytes.
Bytes build_heartbeat();
// MSG_PING: the header then `payload` (33-36 of a ping of 37 bytes or more are echoed).
Bytes build_ping(ByteView payload);

// A transfer completion, from MSG_TRANSFER_DATA or MSG_TRANSFER_RESULT.
struct TransferCompletion {
  std::uint8_t kind = 0;
  std::uint64_t our_pointer = 0;
  std::int32_t status = 0;
  // MSG_TRANSFER_RESULT: r when r >= 0, else 0. MSG_TRANSFER_DATA: the data's length.
  std::uint32_t count = 0;
  ByteView data;
};
// MSG_TRANSFER_DATA: status at 41, n at 45, data from 49 (n = data size).
Bytes build_transfer_data(std::uint64_t our_pointer, std::int32_t status, ByteView data);
// Same with a declared length that may differ from what follows.
Bytes build_transfer_data(std::uint64_t our_pointer, std::int32_t status,
                          std::uint32_t declared_len, ByteView data);
// Nothing when shorter than 49; no data when n is 0 or the body holds fewer than 49 + n bytes.
std::optional<TransferCompletion> decode_transfer_data(ByteView body);
// MSG_TRANSFER_RESULT: r at 33, data from 37.
Bytes build_transfer_result(std::uint64_t our_pointer, std::int32_t r, ByteView data);
// Nothing when shorter than 37; r < 0 is the status with no data, else status 0 and the first
// min(length - 37, r) bytes from 37.
std::optional<TransferCompletion> decode_transfer_result(ByteView body);
// Either of the two by the kind byte; nothing for any other kind.
std::optional<TransferCompletion> decode_transfer_completion(ByteView body);

// MSG_VIBRATION_REQUEST, 48 bytes.
struct VibrationRequest {
  std::uint32_t token = 0;
  std::uint32_t id = 0;
  std::uint8_t mask = 0;
  std::array<std::uint8_t, 4> levels{};  // left trigger, right trigger, left main, right main
  std::uint16_t on_ms = 0;
  std::uint16_t off_ms = 0;
  std::uint8_t repeat = 0;
  std::uint8_t mode = 0;
  friend bool operator==(const VibrationRequest&, const VibrationRequest&) = default;
};
Bytes build_vibration_request(const VibrationRequest& request);
std::optional<VibrationRequest> decode_vibration_request(ByteView body);

// MSG_CLOCK_REPLY, 49 bytes.
struct ClockReply {
  std::uint64_t probe_us = 0;
  std::uint64_t server_us = 0;
  friend bool operator==(const ClockReply&, const ClockReply&) = default;
};
Bytes build_clock_reply(const ClockReply& reply);
std::optional<ClockReply> decode_clock_reply(ByteView body);

// MSG_TRANSFER_TIMING, 49 bytes.
struct TransferTiming {
  std::uint64_t our_pointer = 0;
  std::uint64_t server_us = 0;
  friend bool operator==(const TransferTiming&, const TransferTiming&) = default;
};
Bytes build_transfer_timing(const TransferTiming& timing);
std::optional<TransferTiming> decode_transfer_timing(ByteView body);

// MSG_ACTION_REQUEST, 39 + n bytes: u32 `arg` at 25, tag at 33, u16 n at 37, the text. The
// text goes out as given (cut to 0xFFFF bytes), so a server can also send what the reader
// refuses (n above 512).
Bytes build_action_request(std::uint32_t arg, std::uint32_t request_tag, std::string_view text);

}  // namespace tarvellon::wire
