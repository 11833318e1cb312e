#include "wire/messages.hpp"

#include <algorithm>
#include <cstring>

#include "wire/le.hpp"

namespace tarvellon::wire {

namespace {

// A body of header + `payload_len` zero bytes with the header filled in.
Bytes message(std::uint8_t kind, std::uint32_t arg, std::size_t payload_len) {
  Bytes out(MESSAGE_HEADER_LEN + payload_len);
  MessageHeader h;
  h.kind = kind;
  h.arg = arg;
  h.payload_len = static_cast<std::uint32_t>(payload_len);
  encode_header(h, out);
  return out;
}

void copy_into(Bytes& out, std::size_t at, ByteView src) {
  if (!src.empty()) std::memcpy(out.data() + at, src.data(), src.size());
}

bool is_kind(ByteView body, std::uint8_t kind, std::size_t least) {
  return body.size() >= least && body[0] == kind;
}

std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// The bytes of a NUL-padded field before its first zero byte.
std::string field_text(ByteView field) {
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

}  // namespace

std::optional<std::uint8_t> message_kind(ByteView body) {
  if (body.empty()) return std::nullopt;
  return body[0];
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
  Bytes out = message(MSG_LOGIN, 0, LOGIN_LEN - MESSAGE_HEADER_LEN);
  // At most 63 bytes, so each field keeps at least one terminating zero.
  auto put_name = [&](std::size_t at, std::string_view name) {
    auto clipped = clip_utf8(name, NAME_FIELD_LEN - 1);
    copy_into(out, at, {reinterpret_cast<const std::uint8_t*>(clipped.data()), clipped.size()});
  };
  put_name(33, product_name);
  put_name(97, client_name);
  put_u32(out, 161, LOGIN_VERSION);
  return out;
}

std::optional<LoginMessage> decode_login(ByteView body) {
  if (!is_kind(body, MSG_LOGIN, LOGIN_LEN)) return std::nullopt;
  return LoginMessage{field_text(body.subspan(33, NAME_FIELD_LEN)),
                      field_text(body.subspan(97, NAME_FIELD_LEN)), get_u32(body, 161)};
}

Bytes build_greeting() {
  Bytes out = message(MSG_GREETING, 0, 6);
  put_u16(out, 33, EXT_VERSION);
  put_u32(out, 35, EXT_CAPABILITIES);
  return out;
}

std::optional<Greeting> decode_greeting(ByteView body) {
  if (!is_kind(body, MSG_GREETING, 39)) return std::nullopt;
  return Greeting{get_u16(body, 33), get_u32(body, 35)};
}

Bytes build_pong(ByteView ping_body) {
  Bytes out = message(MSG_PONG, 0, 4);
  if (ping_body.size() >= 37) copy_into(out, 33, ping_body.subspan(33, 4));
  return out;
}

std::optional<std::array<std::uint8_t, 4>> decode_pong(ByteView body) {
  if (!is_kind(body, MSG_PONG, 37)) return std::nullopt;
  return std::array<std::uint8_t, 4>{body[33], body[34], body[35], body[36]};
}

Bytes build_clock_probe(std::uint64_t client_us) {
  Bytes out = message(MSG_CLOCK_PROBE, 0, 8);
  put_u64(out, 33, client_us);
  return out;
}

std::optional<std::uint64_t> decode_clock_probe(ByteView body) {
  if (!is_kind(body, MSG_CLOCK_PROBE, 41)) return std::nullopt;
  return get_u64(body, 33);
}

Bytes build_action_reply(std::uint32_t token, std::uint32_t request_tag, std::string_view text) {
  const std::size_t n = std::min(text.size(), ACTION_TEXT_MAX);
  Bytes out = message(MSG_ACTION_REPLY, token, n + 6);
  put_u32(out, 33, request_tag);
  put_u16(out, 37, static_cast<std::uint16_t>(n));
  copy_into(out, 39, {reinterpret_cast<const std::uint8_t*>(text.data()), n});
  return out;
}

std::optional<ActionReply> decode_action_reply(ByteView body) {
  if (!is_kind(body, MSG_ACTION_REPLY, 39)) return std::nullopt;
  const std::size_t n = get_u16(body, 37);
  if (body.size() < 39 + n) return std::nullopt;
  return ActionReply{get_u32(body, 25), get_u32(body, 33), text_of(body.subspan(39, n))};
}

Bytes build_vibration_report(const VibrationReport& r) {
  Bytes out = message(MSG_VIBRATION_REPORT, r.token, 15);
  put_u32(out, 33, r.request_id);
  put_i32(out, 37, r.result);
  std::copy(r.levels.begin(), r.levels.end(), out.begin() + 41);
  out[46] = r.step;
  out[47] = r.last ? 1 : 0;
  return out;
}

std::optional<VibrationReport> decode_vibration_report(ByteView body) {
  if (!is_kind(body, MSG_VIBRATION_REPORT, 48)) return std::nullopt;
  VibrationReport r;
  r.token = get_u32(body, 25);
  r.request_id = get_u32(body, 33);
  r.result = get_i32(body, 37);
  std::copy_n(body.begin() + 41, 4, r.levels.begin());
  r.step = body[46];
  r.last = body[47] != 0;
  return r;
}

Bytes build_latency_report(const LatencyReport& r) {
  Bytes out = message(MSG_LATENCY_REPORT, r.token, 32);
  put_u16(out, 33, r.window_ms);
  put_u16(out, 35, r.sample_count);
  put_u32(out, 37, r.median_us);
  put_u32(out, 41, r.p95_us);
  put_u32(out, 45, r.max_us);
  put_u32(out, 49, r.rtt_us);
  put_i64(out, 53, r.offset_us);
  put_u32(out, 61, r.in_completions);
  return out;
}

std::optional<LatencyReport> decode_latency_report(ByteView body) {
  if (!is_kind(body, MSG_LATENCY_REPORT, 65)) return std::nullopt;
  LatencyReport r;
  r.token = get_u32(body, 25);
  r.window_ms = get_u16(body, 33);
  r.sample_count = get_u16(body, 35);
  r.median_us = get_u32(body, 37);
  r.p95_us = get_u32(body, 41);
  r.max_us = get_u32(body, 45);
  r.rtt_us = get_u32(body, 49);
  r.offset_us = get_i64(body, 53);
  r.in_completions = get_u32(body, 61);
  return r;
}

Bytes build_transfer_head(std::uint8_t endpoint, std::uint32_t transfer_code, std::uint32_t length,
                          ByteView data) {
  Bytes out(TRANSFER_HEAD_LEN + data.size());
  put_u32(out, 0, endpoint);
  put_u32(out, 4, transfer_code);
  out[8] = 0;
  put_u32(out, 9, length);
  copy_into(out, TRANSFER_HEAD_LEN, data);
  return out;
}

ByteView clip_descriptor_dump(ByteView dump) {
  if (dump.size() > 21 && dump[1] == 1 && dump[19] == 2) {
    const std::size_t total = std::size_t{get_u16(dump, 20)} + 18;
    return dump.first(std::min(dump.size(), total));
  }
  return dump;
}

TrackedMessage build_tracked(SeqCounter& seq, std::uint8_t kind, std::uint16_t timeout_ms,
                             std::uint32_t arg, ByteView payload) {
  TrackedMessage m;
  m.our_seq = seq.take();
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
  Bytes payload(setup.size() + out_data.size());
  std::copy(setup.begin(), setup.end(), payload.begin());
  copy_into(payload, setup.size(), out_data);
  return build_tracked(seq, MSG_CONTROL_TRANSFER, CONTROL_TIMEOUT_MS, token, payload);
}

TrackedMessage build_out_transfer(SeqCounter& seq, std::uint8_t endpoint, ByteView data,
                                  std::uint32_t token) {
  auto head = build_transfer_head(endpoint, TRANSFER_CODE_OUT, static_cast<std::uint32_t>(data.size()), data);
  return build_tracked(seq, MSG_TRANSFER, 0, token, head);
}

TrackedMessage build_in_transfer(SeqCounter& seq, std::uint8_t endpoint, std::uint32_t length,
                                 std::uint32_t token) {
  auto head = build_transfer_head(static_cast<std::uint8_t>(endpoint | 0x80), TRANSFER_CODE_IN, length, {});
  return build_tracked(seq, MSG_TRANSFER, 0, token, head);
}

std::optional<ControlTransferMessage> decode_control_transfer(ByteView body) {
  if (!is_kind(body, MSG_CONTROL_TRANSFER, 41)) return std::nullopt;
  ControlTransferMessage m;
  m.header = *decode_header(body);
  std::copy_n(body.begin() + 33, 8, m.setup.begin());
  m.out_data = body.subspan(41);
  return m;
}

std::optional<TransferMessage> decode_transfer(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER, 46)) return std::nullopt;
  TransferMessage m;
  m.header = *decode_header(body);
  m.endpoint = get_u32(body, 33);
  m.transfer_code = get_u32(body, 37);
  m.length = get_u32(body, 42);
  m.data = body.subspan(46);
  return m;
}

Bytes build_grant(std::uint32_t token) { return build_token_message(MSG_GRANT, token); }

std::uint32_t grant_token(ByteView body) {
  return body.size() < GRANT_TOKEN_END ? 0 : get_u32(body, 25);
}

Bytes build_heartbeat() { return build_token_message(MSG_HEARTBEAT, 0); }

Bytes build_ping(ByteView payload) {
  Bytes out = message(MSG_PING, 0, payload.size());
  copy_into(out, 33, payload);
  return out;
}

Bytes build_transfer_data(std::uint64_t our_pointer, std::int32_t status, ByteView data) {
  return build_transfer_data(our_pointer, status, static_cast<std::uint32_t>(data.size()), data);
}

Bytes build_transfer_data(std::uint64_t our_pointer, std::int32_t status, std::uint32_t declared_len,
                          ByteView data) {
  Bytes out = message(MSG_TRANSFER_DATA, 0, 16 + data.size());
  put_u64(out, 17, our_pointer);
  put_i32(out, 41, status);
  put_u32(out, 45, declared_len);
  copy_into(out, TRANSFER_DATA_MIN, data);
  return out;
}

std::optional<TransferCompletion> decode_transfer_data(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER_DATA, TRANSFER_DATA_MIN)) return std::nullopt;
  TransferCompletion c;
  c.kind = MSG_TRANSFER_DATA;
  c.our_pointer = get_u64(body, 17);
  c.status = get_i32(body, 41);
  const std::uint64_t n = get_u32(body, 45);
  if (n > 0 && TRANSFER_DATA_MIN + n <= body.size()) c.data = body.subspan(TRANSFER_DATA_MIN, n);
  c.count = static_cast<std::uint32_t>(c.data.size());
  return c;
}

Bytes build_transfer_result(std::uint64_t our_pointer, std::int32_t r, ByteView data) {
  Bytes out = message(MSG_TRANSFER_RESULT, 0, 4 + data.size());
  put_u64(out, 17, our_pointer);
  put_i32(out, 33, r);
  copy_into(out, TRANSFER_RESULT_MIN, data);
  return out;
}

std::optional<TransferCompletion> decode_transfer_result(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER_RESULT, TRANSFER_RESULT_MIN)) return std::nullopt;
  TransferCompletion c;
  c.kind = MSG_TRANSFER_RESULT;
  c.our_pointer = get_u64(body, 17);
  const std::int32_t r = get_i32(body, 33);
  if (r < 0) {
    c.status = r;
    return c;
  }
  c.count = static_cast<std::uint32_t>(r);
  c.data = body.subspan(TRANSFER_RESULT_MIN,
                        std::min<std::size_t>(body.size() - TRANSFER_RESULT_MIN, c.count));
  return c;
}

std::optional<TransferCompletion> decode_transfer_completion(ByteView body) {
  if (body.empty()) return std::nullopt;
  if (body[0] == MSG_TRANSFER_DATA) return decode_transfer_data(body);
  if (body[0] == MSG_TRANSFER_RESULT) return decode_transfer_result(body);
  return std::nullopt;
}

Bytes build_vibration_request(const VibrationRequest& r) {
  Bytes out = message(MSG_VIBRATION_REQUEST, r.token, VIBRATION_REQUEST_MIN - MESSAGE_HEADER_LEN);
  put_u32(out, 33, r.id);
  out[37] = r.mask;
  std::copy(r.levels.begin(), r.levels.end(), out.begin() + 38);
  put_u16(out, 42, r.on_ms);
  put_u16(out, 44, r.off_ms);
  out[46] = r.repeat;
  out[47] = r.mode;
  return out;
}

std::optional<VibrationRequest> decode_vibration_request(ByteView body) {
  if (!is_kind(body, MSG_VIBRATION_REQUEST, VIBRATION_REQUEST_MIN)) return std::nullopt;
  VibrationRequest r;
  r.token = get_u32(body, 25);
  r.id = get_u32(body, 33);
  r.mask = body[37];
  std::copy_n(body.begin() + 38, 4, r.levels.begin());
  r.on_ms = get_u16(body, 42);
  r.off_ms = get_u16(body, 44);
  r.repeat = body[46];
  r.mode = body[47];
  return r;
}

Bytes build_clock_reply(const ClockReply& reply) {
  Bytes out = message(MSG_CLOCK_REPLY, 0, CLOCK_REPLY_MIN - MESSAGE_HEADER_LEN);
  put_u64(out, 33, reply.probe_us);
  put_u64(out, 41, reply.server_us);
  return out;
}

std::optional<ClockReply> decode_clock_reply(ByteView body) {
  if (!is_kind(body, MSG_CLOCK_REPLY, CLOCK_REPLY_MIN)) return std::nullopt;
  return ClockReply{get_u64(body, 33), get_u64(body, 41)};
}

Bytes build_transfer_timing(const TransferTiming& timing) {
  Bytes out = message(MSG_TRANSFER_TIMING, 0, TRANSFER_TIMING_MIN - MESSAGE_HEADER_LEN);
  put_u64(out, 33, timing.our_pointer);
  put_u64(out, 41, timing.server_us);
  return out;
}

std::optional<TransferTiming> decode_transfer_timing(ByteView body) {
  if (!is_kind(body, MSG_TRANSFER_TIMING, TRANSFER_TIMING_MIN)) return std::nullopt;
  return TransferTiming{get_u64(body, 33), get_u64(body, 41)};
}

Bytes build_action_request(std::uint32_t arg, std::uint32_t request_tag, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 0xFFFF);
  Bytes out = message(MSG_ACTION_REQUEST, arg, 6 + n);
  put_u32(out, 33, request_tag);
  put_u16(out, 37, static_cast<std::uint16_t>(n));
  copy_into(out, 39, {reinterpret_cast<const std::uint8_t*>(text.data()), n});
  return out;
}

}  // namespace tarvellon::wire
