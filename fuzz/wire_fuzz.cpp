// Frame decoding over arbitrary streams, and every message decoder over the control bodies found.
// The first input byte chooses how the stream is cut into reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/frame.hpp"
#include "wire/header.hpp"
#include "wire/messages.hpp"

using namespace tarvellon::wire;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// An empty part passes whatever its pointer; only a non-empty view must lie within the bytes of
// `whole`.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Every decoder sees the same body, so each one must tolerate bytes meant for any other message.
void decode_body(std::span<const std::uint8_t> body) {
  if (auto h = decode_header(body)) {
    Bytes again(MESSAGE_HEADER_LEN);
    encode_header(*h, again);
    check(decode_header(again) == h);
  }
  if (auto c = decode_transfer_completion(body)) {
    check(inside(c->data, body));
    // A transfer result with a negative status must carry no data.
    if (c->kind == MSG_TRANSFER_RESULT) check(c->status >= 0 || c->data.empty());
  }
  if (auto c = decode_control_transfer(body)) check(inside(c->out_data, body));
  if (auto t = decode_transfer(body)) check(inside(t->data, body));
  if (auto r = decode_action_reply(body)) check(r->text.size() + 39 <= body.size());
  (void)decode_login(body);
  (void)decode_greeting(body);
  (void)decode_pong(body);
  (void)decode_clock_probe(body);
  (void)decode_vibration_report(body);
  (void)decode_latency_report(body);
  (void)decode_vibration_request(body);
  (void)decode_clock_reply(body);
  (void)decode_transfer_timing(body);
  (void)grant_token(body);
  auto pong = build_pong(body);
  // The pong's size is fixed at 37 bytes, whatever the body holds.
  check(pong.size() == 37);
  auto clipped = clip_descriptor_dump(body);
  // The clipped dump is always a prefix of the body.
  check(clipped.data() == body.data() && clipped.size() <= body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Reads are 1 to 16 bytes long: a first byte of 35 gives 35 % 16 = 3, so reads of 4 bytes.
  const std::size_t piece = 1 + data[0] % 16;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  FrameDecoder decoder;
  std::size_t frame_start = 0;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    auto chunk = stream.subspan(pos, std::min(piece, stream.size() - pos));
    const std::size_t before = chunk.size();
    auto step = decoder.feed(chunk);
    // feed shrinks `chunk` to what it left unread, so the size difference is the number of bytes
    // it consumed.
    pos += before - chunk.size();
    if (!step.ok()) return 0;
    // No whole frame yet: the next read continues it.
    if (!step->has_value()) continue;
    const WireFrame& frame = **step;
    // A decoded frame encodes back to exactly the bytes it came from.
    auto encoded = encode_frame(frame);
    // The frame's bytes run from where the previous frame ended to the current position.
    check(encoded.size() == pos - frame_start);
    check(std::equal(encoded.begin(), encoded.end(),
                     stream.begin() + static_cast<std::ptrdiff_t>(frame_start)));
    // The next frame's bytes start here, so the comparison above covers each byte of the stream at
    // most once.
    frame_start = pos;
    if (const auto* control = std::get_if<ControlFrame>(&frame)) decode_body(control->body);
  }
  return 0;
}
