/*
 * Encodes wire frames into single buffers and decodes them incrementally from a byte stream.
 * Encoding writes the 8-byte head with A and B set according to the variant, then copies the body.
 * FrameDecoder keeps its state between calls: it fills the head, checks the declared length, then
 * fills a body buffer that grows as bytes arrive; want() shows where the next bytes go, commit()
 * counts them in, and feed() repeats the two over an input span. A finished frame takes the buffer
 * and the decoder returns to reading a head, while a size error repeats until reset().
 */
#include "wire/frame.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "wire/le.hpp"

namespace tarvellon::wire {

std::string silence_text() {
  std::string text(SILENCE_TEMPLATE);
  // Fills the template's {} with the number of seconds, giving "servidor mudo 10 s (sin su reloj
  // de 1 Hz): enlace caído".
  text.replace(text.find("{}"), 2, std::to_string(FRAME_SILENCE_SECS));
  return text;
}

FrameHead read_frame_head(std::span<const std::uint8_t> head) {
  return FrameHead{get_u32(head, 0), get_u32(head, 4)};
}

Status check_frame_head(const FrameHead& head) {
  // A nonzero A marks a record whose length is A and whose B is a tag, so B is checked only for a
  // control frame; a length of exactly MAX_BODY passes.
  if (head.a != 0) {
    if (head.a > MAX_BODY) {
      return Error("record content " + std::to_string(head.a) + " exceeds MAX_BODY");
    }
  } else if (head.b > MAX_BODY) {
    return Error("control body " + std::to_string(head.b) + " exceeds MAX_BODY");
  }
  return {};
}

namespace {
std::vector<std::uint8_t> frame_with(std::uint32_t a, std::uint32_t b,
                                     std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(FRAME_HEAD_LEN + body.size());
  put_u32(out, 0, a);
  put_u32(out, 4, b);
  // An empty span may have a null data pointer, which memcpy must not receive.
  if (!body.empty()) std::memcpy(out.data() + FRAME_HEAD_LEN, body.data(), body.size());
  return out;
}
}  // namespace

std::vector<std::uint8_t> encode_control_frame(std::span<const std::uint8_t> body) {
  assert(body.size() <= MAX_BODY);
  return frame_with(0, static_cast<std::uint32_t>(body.size()), body);
}

std::vector<std::uint8_t> encode_record_frame(std::uint32_t tag,
                                              std::span<const std::uint8_t> body) {
  assert(!body.empty() && body.size() <= MAX_BODY);
  // A is the length and B the tag; the nonzero length is what marks the frame as a record.
  return frame_with(static_cast<std::uint32_t>(body.size()), tag, body);
}

std::vector<std::uint8_t> encode_frame(const WireFrame& frame) {
  if (const auto* record = std::get_if<RecordFrame>(&frame)) {
    return encode_record_frame(record->tag, record->body);
  }
  return encode_control_frame(std::get<ControlFrame>(frame).body);
}

std::span<std::uint8_t> FrameDecoder::want() {
  if (failed_) return {};
  // got_ counts bytes of the current part: the head first, then the body.
  if (!in_body_) return std::span<std::uint8_t>(head_).subspan(got_);
  return std::span<std::uint8_t>(body_).subspan(got_);
}

Result<std::optional<WireFrame>> FrameDecoder::commit(std::size_t n) {
  if (failed_) return *failed_;
  got_ += n;
  // A declared length is only a claim: the body's buffer grows with the bytes that arrive (a
  // small body gets its exact size at once).
  const auto grow_body_to = [this](std::size_t size) {
    // Sizes never exceed the declared length, e.g. declared 10000 grows 4096, 8192, then 10000;
    // declared 100 gets 100 at once.
    body_.resize(std::min<std::size_t>(parsed_.body_len(), size));
  };
  if (!in_body_) {
    assert(got_ <= FRAME_HEAD_LEN);
    if (got_ < FRAME_HEAD_LEN) return std::optional<WireFrame>();
    parsed_ = read_frame_head(head_);
    // The length is rejected before any body buffer is sized.
    if (auto ok = check_frame_head(parsed_); !ok) {
      failed_ = ok.error();
      return *failed_;
    }
    in_body_ = true;
    // From here got_ counts body bytes.
    got_ = 0;
    grow_body_to(BODY_FIRST_STEP);
  }
  assert(got_ <= body_.size());
  // A zero-length control frame fails this test at once, so it completes in the same commit that
  // finishes its head.
  if (got_ < parsed_.body_len()) {
    // The buffer grows only once it is full, so the next want() offers the new room.
    if (got_ == body_.size()) grow_body_to(2 * got_);
    return std::optional<WireFrame>();
  }
  // The frame takes the buffer as it is (exactly the body by now): no copy.
  WireFrame frame = parsed_.is_record() ? WireFrame(RecordFrame{parsed_.b, std::move(body_)})
                                        : WireFrame(ControlFrame{std::move(body_)});
  // The moved-from vector is set to a known empty state before the next frame.
  body_ = {};
  in_body_ = false;
  got_ = 0;
  return std::optional<WireFrame>(std::move(frame));
}

Result<std::optional<WireFrame>> FrameDecoder::feed(std::span<const std::uint8_t>& in) {
  for (;;) {
    if (failed_) return *failed_;
    auto dst = want();
    // No more is copied than the current part needs, so bytes of the next frame stay in `in` for
    // the next pass.
    std::size_t n = std::min(dst.size(), in.size());
    if (n != 0) std::memcpy(dst.data(), in.data(), n);
    in = in.subspan(n);
    auto step = commit(n);
    // Returns on an error or a finished frame, leaving any bytes after that frame in `in`.
    if (!step.ok() || step->has_value()) return step;
    if (in.empty()) return std::optional<WireFrame>();
  }
}

void FrameDecoder::reset() {
  body_ = {};
  got_ = 0;
  in_body_ = false;
  failed_.reset();
}

}  // namespace tarvellon::wire
