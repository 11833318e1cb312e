/*
 * Turns each session message into a flat body made of a 33-byte header followed by little-endian
 * fields at fixed offsets, and parses such bodies back. Builders start from message() or
 * build_tracked(), which size a zero-filled vector, fill the header through encode_header and
 * leave every byte they do not write at zero. Tracked builders also draw a number from the
 * caller's SeqCounter and wrap payloads such as the 13-byte transfer head. Decoders first pass
 * is_kind(), which tests the least length before the kind byte, then read fields at the offsets
 * the builders use; variable data comes back as views into the caller's body.
 */
#include "wire/messages.hpp"

#include <algorithm>
#include <cstring>

#include "wire/le.hpp"

namespace tarvellon::wire {

namespace {

// Where each message's fields start in its body (after the header, whose own fields are in
// header.hpp); "_LEN" is the least body length a decoder accepts.
constexpr std::size_t PAYLOAD_AT = MESSAGE_HEADER_LEN;
// MSG_LOGIN: product name, client name, protocol version.
constexpr std::size_t LOGIN_PRODUCT_AT = PAYLOAD_AT;
// Each name field is 64 bytes, so the client name starts at 97 and the version at 161; 161 + 4 =
// 165 is what the first static_assert below checks against LOGIN_LEN.
constexpr std::size_t LOGIN_CLIENT_AT = LOGIN_PRODUCT_AT + NAME_FIELD_LEN;
constexpr std::size_t LOGIN_VERSION_AT = LOGIN_CLIENT_AT + NAME_FIELD_LEN;
// MSG_GREETING: extension version and capability bits.
constexpr std::size_t GREETING_VERSION_AT = PAYLOAD_AT;
// The version is a u16 at 33 and the capability bits a u32 at 35, so the body ends at byte 39.
constexpr std::size_t GREETING_CAPABILITIES_AT = PAYLOAD_AT + 2;
constexpr std::size_t GREETING_LEN = PAYLOAD_AT + 6;
// MSG_PING / MSG_PONG: the four bytes a pong echoes.
constexpr std::size_t ECHO_AT = PAYLOAD_AT;
constexpr std::size_t ECHO_LEN = 4;
// MSG_CLOCK_PROBE: the client's clock.
constexpr std::size_t PROBE_CLIENT_US_AT = PAYLOAD_AT;
constexpr std::size_t CLOCK_PROBE_LEN = PAYLOAD_AT + 8;
// MSG_ACTION_REQUEST / MSG_ACTION_REPLY: tag, text length, text.
constexpr std::size_t ACTION_TAG_AT = PAYLOAD_AT;
constexpr std::size_t ACTION_TEXT_LEN_AT = PAYLOAD_AT + 4;
// The tag is a u32 at 33, the text length a u16 at 37 and the text starts at 39, so a body is 39 +
// n bytes.
constexpr std::size_t ACTION_TEXT_AT = PAYLOAD_AT + 6;
// MSG_VIBRATION_REPORT: request id, result, motor levels, step, last flag.
constexpr std::size_t REPORT_ID_AT = PAYLOAD_AT;
constexpr std::size_t REPORT_RESULT_AT = PAYLOAD_AT + 4;
constexpr std::size_t REPORT_LEVELS_AT = PAYLOAD_AT + 8;
// The levels fill bytes 41-44. Byte 45 is written by no builder and stays zero from message(); the
// step sits at 46 and the last flag at 47, for 48 bytes in all.
constexpr std::size_t REPORT_STEP_AT = PAYLOAD_AT + 13;
constexpr std::size_t REPORT_LAST_AT = PAYLOAD_AT + 14;
constexpr std::size_t VIBRATION_REPORT_LEN = PAYLOAD_AT + 15;
// MSG_LATENCY_REPORT: window, samples, median, p95, max, round trip, clock offset, completions.
constexpr std::size_t LATENCY_WINDOW_AT = PAYLOAD_AT;
constexpr std::size_t LATENCY_SAMPLES_AT = PAYLOAD_AT + 2;
constexpr std::size_t LATENCY_MEDIAN_AT = PAYLOAD_AT + 4;
constexpr std::size_t LATENCY_P95_AT = PAYLOAD_AT + 8;
constexpr std::size_t LATENCY_MAX_AT = PAYLOAD_AT + 12;
constexpr std::size_t LATENCY_RTT_AT = PAYLOAD_AT + 16;
constexpr std::size_t LATENCY_OFFSET_AT = PAYLOAD_AT + 20;
// The i64 offset takes bytes 53-60, so the completions count lands at 61 and the body ends at 65.
constexpr std::size_t LATENCY_COMPLETIONS_AT = PAYLOAD_AT + 28;
constexpr std::size_t LATENCY_REPORT_LEN = PAYLOAD_AT + 32;
// The transfer head (payload of MSG_TRANSFER): endpoint, transfer code, a zero byte, length.
constexpr std::size_t HEAD_ENDPOINT_AT = 0;
constexpr std::size_t HEAD_CODE_AT = 4;
constexpr std::size_t HEAD_ZERO_AT = 8;
// These offsets count from the start of the head, not the body: inside MSG_TRANSFER the length
// sits at 33 + 9 = 42 and the data begins at TRANSFER_LEN, 33 + 13 = 46.
constexpr std::size_t HEAD_LENGTH_AT = 9;
constexpr std::size_t TRANSFER_LEN = PAYLOAD_AT + TRANSFER_HEAD_LEN;
// MSG_CONTROL_TRANSFER: the setup packet, then the OUT data.
constexpr std::size_t SETUP_AT = PAYLOAD_AT;
constexpr std::size_t SETUP_LEN = 8;
// The setup packet occupies bytes 33-40, and the OUT data runs from 41 to the end of the body.
constexpr std::size_t CONTROL_DATA_AT = SETUP_AT + SETUP_LEN;
// MSG_TRANSFER_DATA: status and declared length (the pointer is the header's).
constexpr std::size_t DATA_STATUS_AT = PAYLOAD_AT + 8;
// The status is an i32 at 41 and the declared length a u32 at 45, so the data starts at 49.
constexpr std::size_t DATA_DECLARED_LEN_AT = PAYLOAD_AT + 12;
// MSG_TRANSFER_RESULT: the count or negative status, then the data.
constexpr std::size_t RESULT_COUNT_AT = PAYLOAD_AT;
// MSG_VIBRATION_REQUEST: id, motor mask, levels, on and off times, repeats, mode.
constexpr std::size_t VIBRATION_ID_AT = PAYLOAD_AT;
constexpr std::size_t VIBRATION_MASK_AT = PAYLOAD_AT + 4;
constexpr std::size_t VIBRATION_LEVELS_AT = PAYLOAD_AT + 5;
constexpr std::size_t VIBRATION_ON_AT = PAYLOAD_AT + 9;
constexpr std::size_t VIBRATION_OFF_AT = PAYLOAD_AT + 11;
constexpr std::size_t VIBRATION_REPEAT_AT = PAYLOAD_AT + 13;
constexpr std::size_t VIBRATION_MODE_AT = PAYLOAD_AT + 14;
// MSG_CLOCK_REPLY and MSG_TRANSFER_TIMING: two 64-bit values.
constexpr std::size_t FIRST_U64_AT = PAYLOAD_AT;
// Both kinds keep their two values at 33 and 41 and end at byte 49.
constexpr std::size_t SECOND_U64_AT = PAYLOAD_AT + 8;
// A descriptor dump: the device descriptor, then the configuration descriptor whose total length
// covers the whole configuration set.
constexpr std::size_t DEVICE_DESCRIPTOR_LEN = 18;
constexpr std::size_t DESCRIPTOR_TYPE_AT = 1;
// These are offsets within one descriptor. The configuration descriptor follows the 18-byte device
// descriptor, so in the dump its type byte is at 19 and its u16 total length at 20.
constexpr std::size_t CONFIG_TOTAL_LEN_AT = 2;
constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;

// These tie the local offsets to the least lengths in the header, so moving a field without
// changing the matching _MIN or _LEN constant fails to compile. The last assert fixes the header's
// arg at 25.
static_assert(LOGIN_VERSION_AT + 4 == LOGIN_LEN);
static_assert(ACTION_TEXT_AT == ACTION_REQUEST_MIN);
static_assert(DATA_DECLARED_LEN_AT + 4 == TRANSFER_DATA_MIN);
static_assert(RESULT_COUNT_AT + 4 == TRANSFER_RESULT_MIN);
static_assert(VIBRATION_MODE_AT + 1 == VIBRATION_REQUEST_MIN);
static_assert(SECOND_U64_AT + 8 == CLOCK_REPLY_MIN && SECOND_U64_AT + 8 == TRANSFER_TIMING_MIN);
static_assert(HEADER_ARG_AT + 4 == GRANT_TOKEN_END);

// A body of header + `payload_len` zero bytes with the header filled in.
Bytes message(std::uint8_t kind, std::uint32_t arg, std::size_t payload_len) {
  // The vector constructor zero-fills, which is why builders write only their fields and why gaps
  // and name padding read as zero. Header fields not set here keep MessageHeader's defaults.
  Bytes out(MESSAGE_HEADER_LEN + payload_len);
  MessageHeader h;
  h.kind = kind;
  h.arg = arg;
  h.payload_len = static_cast<std::uint32_t>(payload_len);
  encode_header(h, out);
  return out;
}

void copy_into(Bytes& out, std::size_t at, ByteView src) {
  // memcpy is skipped for an empty source because its data() may be null, which memcpy does not
  // allow even with size 0. The caller must make sure that at + size fits in `out`.
  if (!src.empty()) std::memcpy(out.data() + at, src.data(), src.size());
}

bool is_kind(ByteView body, std::uint8_t kind, std::size_t least) {
  // The length test runs first, so && never reads the kind byte of a body too short to hold it. A
  // body of the right kind that is one byte under `least` is refused.
  return body.size() >= least && body[HEADER_KIND_AT] == kind;
}

std::string text_of(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The bytes of a NUL-padded field before its first zero byte.
std::string field_text(ByteView field) {
  // A field with no zero byte yields the whole field, so a 64-byte field with no padding decodes
  // to 64 bytes.
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

}  // namespace

std::optional<std::uint8_t> message_kind(ByteView body) {
  if (body.empty()) return std::nullopt;
  return body[HEADER_KIND_AT];
}

Bytes build_token_message(std::uint8_t kind, std::uint32_t arg) {
  Bytes out(MESSAGE_HEADER_LEN);
  MessageHeader h;
  h.kind = kind;
  h.arg = arg;
  encode_header(h, out);
  return out;
}

Bytes build_login(std::string_view product_name, std::string_view client_name) {
  // The payload is 165 - 33 = 132 bytes: two 64-byte name fields and the u32 version.
  Bytes out = message(MSG_LOGIN, 0, LOGIN_LEN - MESSAGE_HEADER_LEN);
  // At most 63 bytes, so each field keeps at least one terminating zero.
  auto put_name = [&](std::size_t at, std::string_view name) {
    // Passing 63 as the limit leaves byte 63 of each field at its zero fill, so a field built here
    // holds a terminator for field_text.
    auto clipped = clip_utf8(name, NAME_FIELD_LEN - 1);
    copy_into(out, at, {reinterpret_cast<const std::uint8_t*>(clipped.data()), clipped.size()});
  };
  put_name(LOGIN_PRODUCT_AT, product_name);
  put_name(LOGIN_CLIENT_AT, client_name);
  put_u32(out, LOGIN_VERSION_AT, LOGIN_VERSION);
  return out;
}

std::optional<LoginMessage> decode_login(ByteView body) {
  if (!is_kind(body, MSG_LOGIN, LOGIN_LEN)) return std::nullopt;
  // Both names are read through field_text, so any bytes after a field's first zero are dropped.
  // The version is returned as read and is not compared with LOGIN_VERSION.
  return LoginMessage{field_text(body.subspan(LOGIN_PRODUCT_AT, NAME_FIELD_LEN)),
                      field_text(body.subspan(LOGIN_CLIENT_AT, NAME_FIELD_LEN)),
                      get_u32(body, LOGIN_VERSION_AT)};
}

Bytes build_greeting() {
  Bytes out = message(MSG_GREETING, 0, GREETING_LEN - PAYLOAD_AT);
  put_u16(out, GREETING_VERSION_AT, EXT_VERSION);
  put_u32(out, GREETING_CAPABILITIES_AT, EXT_CAPABILITIES);
  return out;
}

std::optional<Greeting> decode_greeting(ByteView body) {
  if (!is_kind(body, MSG_GREETING, GREETING_LEN)) return std::nullopt;
  return Greeting{get_u16(body, GREETING_VERSION_AT), get_u32(body, GREETING_CAPABILITIES_AT)};
}

Bytes build_pong(ByteView ping_body) {
  Bytes out = message(MSG_PONG, 0, ECHO_LEN);
  // A ping shorter than 37 bytes leaves the echo at zero, so a bare 33-byte ping gets a pong with
  // echo 00 00 00 00. A longer ping has only bytes 33-36 echoed.
  if (ping_body.size() >= ECHO_AT + ECHO_LEN)
    copy_into(out, ECHO_AT, ping_body.subspan(ECHO_AT, ECHO_LEN));
  return out;
}

std::optional<std::array<std::uint8_t, 4>> decode_pong(ByteView body) {
  if (!is_kind(body, MSG_PONG, ECHO_AT + ECHO_LEN)) return std::nullopt;
  std::array<std::uint8_t, ECHO_LEN> echo{};
  std::copy_n(body.begin() + ECHO_AT, ECHO_LEN, echo.begin());
  return echo;
}

Bytes build_clock_probe(std::uint64_t client_us) {
  Bytes out = message(MSG_CLOCK_PROBE, 0, CLOCK_PROBE_LEN - PAYLOAD_AT);
  put_u64(out, PROBE_CLIENT_US_AT, client_us);
  return out;
}

std::optional<std::uint64_t> decode_clock_probe(ByteView body) {
  if (!is_kind(body, MSG_CLOCK_PROBE, CLOCK_PROBE_LEN)) return std::nullopt;
  return get_u64(body, PROBE_CLIENT_US_AT);
}

Bytes build_action_reply(std::uint32_t token, std::uint32_t request_tag, std::string_view text) {
  // The cap of 512 keeps n within the u16 length field; it counts bytes. A 600-byte text sends its
  // first 512 bytes in a 551-byte body.
  const std::size_t n = std::min(text.size(), ACTION_TEXT_MAX);
  Bytes out = message(MSG_ACTION_REPLY, token, ACTION_TEXT_AT - PAYLOAD_AT + n);
  put_u32(out, ACTION_TAG_AT, request_tag);
  put_u16(out, ACTION_TEXT_LEN_AT, static_cast<std::uint16_t>(n));
  copy_into(out, ACTION_TEXT_AT, {reinterpret_cast<const std::uint8_t*>(text.data()), n});
  return out;
}

std::optional<ActionReply> decode_action_reply(ByteView body) {
  if (!is_kind(body, MSG_ACTION_REPLY, ACTION_TEXT_AT)) return std::nullopt;
  // The length is read only after the 39-byte check has made sure bytes 37-38 exist.
  const std::size_t n = get_u16(body, ACTION_TEXT_LEN_AT);
  // This second check is against the declared text: n = 10 needs at least 49 bytes, so a 45-byte
  // body is refused. Bytes past 39 + n are ignored, and n above ACTION_TEXT_MAX passes here.
  if (body.size() < ACTION_TEXT_AT + n) return std::nullopt;
  // The token is read from the header's arg at 25, where build_action_reply passed it to message()
  // as arg.
  return ActionReply{get_u32(body, HEADER_ARG_AT), get_u32(body, ACTION_TAG_AT),
                     text_of(body.subspan(ACTION_TEXT_AT, n))};
}

Bytes build_vibration_report(const VibrationReport& r) {
  Bytes out = message(MSG_VIBRATION_REPORT, r.token, VIBRATION_REPORT_LEN - PAYLOAD_AT);
  put_u32(out, REPORT_ID_AT, r.request_id);
  put_i32(out, REPORT_RESULT_AT, r.result);
  // Exactly four level bytes go to bytes 41-44; byte 45 is left at zero.
  std::copy(r.levels.begin(), r.levels.end(), out.begin() + REPORT_LEVELS_AT);
  out[REPORT_STEP_AT] = r.step;
  // The flag is written as 1 or 0, and the decoder treats any nonzero byte as true.
  out[REPORT_LAST_AT] = r.last ? 1 : 0;
  return out;
}

std::optional<VibrationReport> decode_vibration_report(ByteView body) {
  if (!is_kind(body, MSG_VIBRATION_REPORT, VIBRATION_REPORT_LEN)) return std::nullopt;
  VibrationReport r;
  r.token = get_u32(body, HEADER_ARG_AT);
  r.request_id = get_u32(body, REPORT_ID_AT);
  r.result = get_i32(body, REPORT_RESULT_AT);
  std::copy_n(body.begin() + REPORT_LEVELS_AT, r.levels.size(), r.levels.begin());
  r.step = body[REPORT_STEP_AT];
  r.last = body[REPORT_LAST_AT] != 0;
  return r;
}

Bytes build_latency_report(const LatencyReport& r) {
  Bytes out = message(MSG_LATENCY_REPORT, r.token, LATENCY_REPORT_LEN - PAYLOAD_AT);
  put_u16(out, LATENCY_WINDOW_AT, r.window_ms);
  put_u16(out, LATENCY_SAMPLES_AT, r.sample_count);
  put_u32(out, LATENCY_MEDIAN_AT, r.median_us);
  put_u32(out, LATENCY_P95_AT, r.p95_us);
  put_u32(out, LATENCY_MAX_AT, r.max_us);
  put_u32(out, LATENCY_RTT_AT, r.rtt_us);
  put_i64(out, LATENCY_OFFSET_AT, r.offset_us);
  put_u32(out, LATENCY_COMPLETIONS_AT, r.in_completions);
  return out;
}

std::optional<LatencyReport> decode_latency_report(ByteView body) {
  if (!is_kind(body, MSG_LATENCY_REPORT, LATENCY_REPORT_LEN)) return std::nullopt;
  LatencyReport r;
  r.token = get_u32(body, HEADER_ARG_AT);
  r.window_ms = get_u16(body, LATENCY_WINDOW_AT);
  r.sample_count = get_u16(body, LATENCY_SAMPLES_AT);
  r.median_us = get_u32(body, LATENCY_MEDIAN_AT);
  r.p95_us = get_u32(body, LATENCY_P95_AT);
  r.max_us = get_u32(body, LATENCY_MAX_AT);
  r.rtt_us = get_u32(body, LATENCY_RTT_AT);
  r.offset_us = get_i64(body, LATENCY_OFFSET_AT);
  r.in_completions = get_u32(body, LATENCY_COMPLETIONS_AT);
  return r;
}

Bytes build_transfer_head(std::uint8_t endpoint, std::uint32_t transfer_code, std::uint32_t length,
                          ByteView data) {
  // The head and the data share one buffer. The endpoint is widened to a u32, so 0x81 is written
  // as 81 00 00 00.
  Bytes out(TRANSFER_HEAD_LEN + data.size());
  put_u32(out, HEAD_ENDPOINT_AT, endpoint);
  put_u32(out, HEAD_CODE_AT, transfer_code);
  out[HEAD_ZERO_AT] = 0;
  // The length is passed apart from the data, so an IN head can ask for bytes while carrying none.
  put_u32(out, HEAD_LENGTH_AT, length);
  copy_into(out, TRANSFER_HEAD_LEN, data);
  return out;
}

ByteView clip_descriptor_dump(ByteView dump) {
  constexpr std::size_t config_at = DEVICE_DESCRIPTOR_LEN;
  // A dump of more than 21 bytes is sure to hold bytes 20-21, the configuration total length. Both
  // type bytes must match, or the dump is returned whole.
  if (dump.size() > config_at + CONFIG_TOTAL_LEN_AT + 1 &&
      dump[DESCRIPTOR_TYPE_AT] == DESCRIPTOR_DEVICE &&
      dump[config_at + DESCRIPTOR_TYPE_AT] == DESCRIPTOR_CONFIGURATION) {
    // The total covers the device descriptor plus the configuration set: a wTotalLength of 41
    // gives 59. A 100-byte dump is cut to 59 bytes, while a 40-byte dump stays 40. The result is a
    // view into `dump`.
    const std::size_t total =
        std::size_t{get_u16(dump, config_at + CONFIG_TOTAL_LEN_AT)} + DEVICE_DESCRIPTOR_LEN;
    return dump.first(std::min(dump.size(), total));
  }
  return dump;
}

TrackedMessage build_tracked(SeqCounter& seq, std::uint8_t kind, std::uint16_t timeout_ms,
                             std::uint32_t arg, ByteView payload) {
  TrackedMessage m;
  m.our_seq = seq.take();
  // The pointer comes from the sequence number through pointer_for. Both are returned beside the
  // body with the same values the header carries.
  m.our_pointer = pointer_for(m.our_seq);
  m.body.resize(MESSAGE_HEADER_LEN + payload.size());
  MessageHeader h;
  h.kind = kind;
  h.timeout_ms = timeout_ms;
  h.our_seq = m.our_seq;
  h.our_pointer = m.our_pointer;
  h.arg = arg;
  h.payload_len = static_cast<std::uint32_t>(payload.size());
  encode_header(h, m.body);
  copy_into(m.body, MESSAGE_HEADER_LEN, payload);
  return m;
}

TrackedMessage build_control_transfer(SeqCounter& seq, const std::array<std::uint8_t, 8>& setup,
                                      ByteView out_data, std::uint32_t token) {
  // The payload is the 8 setup bytes followed by the OUT data, so a 4-byte OUT stage gives a
  // 12-byte payload and a 45-byte body.
  Bytes payload(setup.size() + out_data.size());
  std::copy(setup.begin(), setup.end(), payload.begin());
  copy_into(payload, setup.size(), out_data);
  return build_tracked(seq, MSG_CONTROL_TRANSFER, CONTROL_TIMEOUT_MS, token, payload);
}

TrackedMessage build_out_transfer(SeqCounter& seq, std::uint8_t endpoint, ByteView data,
                                  std::uint32_t token) {
  // The head's length is the data size, and the 13-byte head plus the data form the whole payload.
  auto head = build_transfer_head(endpoint, TRANSFER_CODE_OUT,
                                  static_cast<std::uint32_t>(data.size()), data);
  return build_tracked(seq, MSG_TRANSFER, 0, token, head);
}

TrackedMessage build_in_transfer(SeqCounter& seq, std::uint8_t endpoint, std::uint32_t length,
                                 std::uint32_t token) {
  // Setting bit 7 turns endpoint 1 into 0x81 and leaves 0x81 as it is. The head carries no data,
  // only the number of bytes asked for.
  auto head =
      build_transfer_head(static_cast<std::uint8_t>(endpoint | 0x80), TRANSFER_CODE_IN, length, {});
  return build_tracked(seq, MSG_TRANSFER, 0, token, head);
}

std::optional<ControlTransferMessage> decode_control_transfer(ByteView body) {
  if (!is_kind(body, MSG_CONTROL_TRANSFER, CONTROL_DATA_AT)) return std::nullopt;
  ControlTransferMessage m;
  // The result is dereferenced without a check, so this assumes decode_header yields a header for
  // any body that passed the 41-byte test.
  m.header = *decode_header(body);
  std::copy_n(body.begin() + SETUP_AT, SETUP_LEN, m.setup.begin());
  // out_data is a view into `body`, so it is valid only while the caller's buffer lives.
  m.out_data = body.subspan(CONTROL_DATA_AT);
  return m;
}

std::optional<TransferMessage> decode_transfer(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER, TRANSFER_LEN)) return std::nullopt;
  TransferMessage m;
  m.header = *decode_header(body);
  // Fields are read at 33 plus their head offset. The zero byte at 41 is not checked, and the data
  // is everything from byte 46 on, whatever `length` says.
  m.endpoint = get_u32(body, PAYLOAD_AT + HEAD_ENDPOINT_AT);
  m.transfer_code = get_u32(body, PAYLOAD_AT + HEAD_CODE_AT);
  m.length = get_u32(body, PAYLOAD_AT + HEAD_LENGTH_AT);
  m.data = body.subspan(TRANSFER_LEN);
  return m;
}

Bytes build_grant(std::uint32_t token) {
  return build_token_message(MSG_GRANT, token);
}

std::uint32_t grant_token(ByteView body) {
  // The kind byte is not examined, so any body of 29 bytes or more yields the u32 at 25.
  return body.size() < GRANT_TOKEN_END ? 0 : get_u32(body, HEADER_ARG_AT);
}

Bytes build_heartbeat() {
  return build_token_message(MSG_HEARTBEAT, 0);
}

Bytes build_ping(ByteView payload) {
  // The payload is copied from byte 33 unchanged, and build_pong echoes only its first four bytes.
  Bytes out = message(MSG_PING, 0, payload.size());
  copy_into(out, PAYLOAD_AT, payload);
  return out;
}

Bytes build_transfer_data(std::uint64_t our_pointer, std::int32_t status, ByteView data) {
  return build_transfer_data(our_pointer, status, static_cast<std::uint32_t>(data.size()), data);
}

Bytes build_transfer_data(std::uint64_t our_pointer, std::int32_t status,
                          std::uint32_t declared_len, ByteView data) {
  // The payload is 49 - 33 = 16 fixed bytes plus the data. The pointer is written after
  // encode_header, at the header's HEADER_POINTER_AT.
  Bytes out = message(MSG_TRANSFER_DATA, 0, TRANSFER_DATA_MIN - PAYLOAD_AT + data.size());
  put_u64(out, HEADER_POINTER_AT, our_pointer);
  put_i32(out, DATA_STATUS_AT, status);
  put_u32(out, DATA_DECLARED_LEN_AT, declared_len);
  copy_into(out, TRANSFER_DATA_MIN, data);
  return out;
}

std::optional<TransferCompletion> decode_transfer_data(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER_DATA, TRANSFER_DATA_MIN)) return std::nullopt;
  TransferCompletion c;
  c.kind = MSG_TRANSFER_DATA;
  c.our_pointer = get_u64(body, HEADER_POINTER_AT);
  c.status = get_i32(body, DATA_STATUS_AT);
  // The length is held in 64 bits, so 49 + n cannot wrap for n near 2^32.
  const std::uint64_t n = get_u32(body, DATA_DECLARED_LEN_AT);
  // Data is taken only when all n bytes are present: n = 10 with a 70-byte body gives bytes 49-58,
  // but with a 55-byte body it gives no data at all rather than the 6 bytes there.
  if (n > 0 && TRANSFER_DATA_MIN + n <= body.size()) c.data = body.subspan(TRANSFER_DATA_MIN, n);
  // count follows what was taken, not n, so it is 0 whenever the data was dropped.
  c.count = static_cast<std::uint32_t>(c.data.size());
  return c;
}

Bytes build_transfer_result(std::uint64_t our_pointer, std::int32_t r, ByteView data) {
  Bytes out = message(MSG_TRANSFER_RESULT, 0, TRANSFER_RESULT_MIN - PAYLOAD_AT + data.size());
  put_u64(out, HEADER_POINTER_AT, our_pointer);
  put_i32(out, RESULT_COUNT_AT, r);
  copy_into(out, TRANSFER_RESULT_MIN, data);
  return out;
}

std::optional<TransferCompletion> decode_transfer_result(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER_RESULT, TRANSFER_RESULT_MIN)) return std::nullopt;
  TransferCompletion c;
  c.kind = MSG_TRANSFER_RESULT;
  c.our_pointer = get_u64(body, HEADER_POINTER_AT);
  const std::int32_t r = get_i32(body, RESULT_COUNT_AT);
  // A negative r is a status: count stays 0 and the data stays empty, whatever bytes follow.
  if (r < 0) {
    c.status = r;
    return c;
  }
  c.count = static_cast<std::uint32_t>(r);
  // The data is cut to what the body holds, but count keeps r. For r = 100 with 20 bytes after
  // byte 37, this gives 20 bytes of data, a count of 100 and a status of 0.
  c.data = body.subspan(TRANSFER_RESULT_MIN,
                        std::min<std::size_t>(body.size() - TRANSFER_RESULT_MIN, c.count));
  return c;
}

std::optional<TransferCompletion> decode_transfer_completion(ByteView body) {
  if (body.empty()) return std::nullopt;
  if (body[HEADER_KIND_AT] == MSG_TRANSFER_DATA) return decode_transfer_data(body);
  if (body[HEADER_KIND_AT] == MSG_TRANSFER_RESULT) return decode_transfer_result(body);
  return std::nullopt;
}

Bytes build_vibration_request(const VibrationRequest& r) {
  // The payload is 48 - 33 = 15 bytes: id, mask, four levels, two u16 times, repeat and mode.
  Bytes out = message(MSG_VIBRATION_REQUEST, r.token, VIBRATION_REQUEST_MIN - MESSAGE_HEADER_LEN);
  put_u32(out, VIBRATION_ID_AT, r.id);
  out[VIBRATION_MASK_AT] = r.mask;
  std::copy(r.levels.begin(), r.levels.end(), out.begin() + VIBRATION_LEVELS_AT);
  put_u16(out, VIBRATION_ON_AT, r.on_ms);
  put_u16(out, VIBRATION_OFF_AT, r.off_ms);
  out[VIBRATION_REPEAT_AT] = r.repeat;
  out[VIBRATION_MODE_AT] = r.mode;
  return out;
}

std::optional<VibrationRequest> decode_vibration_request(ByteView body) {
  if (!is_kind(body, MSG_VIBRATION_REQUEST, VIBRATION_REQUEST_MIN)) return std::nullopt;
  VibrationRequest r;
  r.token = get_u32(body, HEADER_ARG_AT);
  r.id = get_u32(body, VIBRATION_ID_AT);
  r.mask = body[VIBRATION_MASK_AT];
  std::copy_n(body.begin() + VIBRATION_LEVELS_AT, r.levels.size(), r.levels.begin());
  r.on_ms = get_u16(body, VIBRATION_ON_AT);
  r.off_ms = get_u16(body, VIBRATION_OFF_AT);
  r.repeat = body[VIBRATION_REPEAT_AT];
  r.mode = body[VIBRATION_MODE_AT];
  return r;
}

Bytes build_clock_reply(const ClockReply& reply) {
  // Two u64 values make a 16-byte payload; build_transfer_timing uses the same offsets under
  // another kind.
  Bytes out = message(MSG_CLOCK_REPLY, 0, CLOCK_REPLY_MIN - MESSAGE_HEADER_LEN);
  put_u64(out, FIRST_U64_AT, reply.probe_us);
  put_u64(out, SECOND_U64_AT, reply.server_us);
  return out;
}

std::optional<ClockReply> decode_clock_reply(ByteView body) {
  if (!is_kind(body, MSG_CLOCK_REPLY, CLOCK_REPLY_MIN)) return std::nullopt;
  return ClockReply{get_u64(body, FIRST_U64_AT), get_u64(body, SECOND_U64_AT)};
}

Bytes build_transfer_timing(const TransferTiming& timing) {
  Bytes out = message(MSG_TRANSFER_TIMING, 0, TRANSFER_TIMING_MIN - MESSAGE_HEADER_LEN);
  put_u64(out, FIRST_U64_AT, timing.our_pointer);
  put_u64(out, SECOND_U64_AT, timing.server_us);
  return out;
}

std::optional<TransferTiming> decode_transfer_timing(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER_TIMING, TRANSFER_TIMING_MIN)) return std::nullopt;
  return TransferTiming{get_u64(body, FIRST_U64_AT), get_u64(body, SECOND_U64_AT)};
}

Bytes build_action_request(std::uint32_t arg, std::uint32_t request_tag, std::string_view text) {
  // The cap is 0xFFFF, the most the u16 length holds, not ACTION_TEXT_MAX. A 70000-byte text sends
  // 65535 bytes in a 65574-byte body.
  const std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
  Bytes out = message(MSG_ACTION_REQUEST, arg, ACTION_TEXT_AT - PAYLOAD_AT + n);
  put_u32(out, ACTION_TAG_AT, request_tag);
  put_u16(out, ACTION_TEXT_LEN_AT, static_cast<std::uint16_t>(n));
  copy_into(out, ACTION_TEXT_AT, {reinterpret_cast<const std::uint8_t*>(text.data()), n});
  return out;
}

}  // namespace tarvellon::wire
