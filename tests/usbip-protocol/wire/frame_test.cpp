/*
 * Tests FrameDecoder and the frame encoders for a stream in which each frame is an 8-byte head of
 * two little-endian 32-bit words followed by a body. A first word of 0 marks a control frame,
 * whose second word is the body length. Any other first word is a record's body length, and the
 * second word is its tag. The decoder is driven either by feed, which consumes a span, or by
 * want/commit, where a reader fills the buffer from want() and commits the count. A frame comes
 * back from the step that completes it.
 */
#include "wire/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usbip-protocol/wire/hex.hpp"

namespace tarvellon::wire {
namespace {

using test::hex;

// Feeds `bytes` to a fresh decoder and collects every frame, stopping at the first error.
struct Decoded {
  std::vector<WireFrame> frames;
  std::string error;
  bool mid_frame = false;
};
// feed advances the span past what it consumed, and the loop depends on that to end. mid_frame
// records whether the input stopped inside a frame.
Decoded decode_all(const std::vector<std::uint8_t>& bytes) {
  Decoded out;
  FrameDecoder decoder;
  std::span<const std::uint8_t> in(bytes);
  while (!in.empty()) {
    auto step = decoder.feed(in);
    if (!step.ok()) {
      out.error = step.error().text();
      return out;
    }
    if (step->has_value()) out.frames.push_back(std::move(**step));
  }
  out.mid_frame = !decoder.at_frame_start();
  return out;
}

TEST(WireFrame, EncodesOneBufferPerFrame) {
  const std::vector<std::uint8_t> body = hex("0B 01 02");
  EXPECT_EQ(encode_control_frame(body), hex("00000000 03000000 0B0102"));
  EXPECT_EQ(encode_control_frame({}), hex("00000000 00000000"));
  // 572 is 0x23C, written little-endian as 3C020000. Likewise 65911 is 0x00010177, written
  // 77010100.
  EXPECT_EQ(encode_record_frame(572, body), hex("03000000 3C020000 0B0102"));
  EXPECT_EQ(encode_frame(WireFrame(RecordFrame{65911, body})), hex("03000000 77010100 0B0102"));
}

TEST(WireFrame, DecodesHeadsAndBodies) {
  struct Case {
    const char* name;
    const char* bytes;
    std::vector<WireFrame> want;
  } cases[] = {
      {"eight zero bytes: empty control frame", "00000000 00000000", {ControlFrame{}}},
      {"control frame", "00000000 02000000 0C00", {ControlFrame{hex("0C00")}}},
      {"record frame keeps its tag", "02000000 3C020000 AABB", {RecordFrame{572, hex("AABB")}}},
      {"record tag may be anything", "01000000 FFFFFFFF 11", {RecordFrame{0xFFFFFFFF, hex("11")}}},
      {"record tag 0", "01000000 00000000 11", {RecordFrame{0, hex("11")}}},
      {"frames back to back",
       "00000000 00000000 | 01000000 F5020000 22 | 00000000 01000000 0B",
       {ControlFrame{}, RecordFrame{757, hex("22")}, ControlFrame{hex("0B")}}},
  };
  for (const auto& c : cases) {
    auto got = decode_all(hex(c.bytes));
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.frames, c.want) << c.name;
    EXPECT_FALSE(got.mid_frame) << c.name;
  }
}

TEST(WireFrame, RefusesOversizedBodiesBeforeReservingThem) {
  struct Case {
    const char* bytes;
    const char* want;
  } cases[] = {
      {"01000001 3C020000", "record content 16777217 exceeds MAX_BODY"},
      {"FFFFFFFF 00000000", "record content 4294967295 exceeds MAX_BODY"},
      {"00000000 01000001", "control body 16777217 exceeds MAX_BODY"},
      {"00000000 FFFFFFFF", "control body 4294967295 exceeds MAX_BODY"},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder;
    auto head = hex(c.bytes);
    std::span<const std::uint8_t> in(head);
    auto step = decoder.feed(in);
    ASSERT_FALSE(step.ok()) << c.bytes;
    EXPECT_EQ(step.error().text(), c.want);
    // The head is refused before any body buffer is made for the declared length.
    EXPECT_TRUE(decoder.want().empty()) << "no body buffer after a refused head";
    // The decoder stays failed.
    std::span<const std::uint8_t> more(head);
    auto again = decoder.feed(more);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), c.want);
  }
}

TEST(WireFrame, AcceptsBodyOfExactlyMaxBody) {
  // The declared length 00000001 is 0x01000000 = 16777216, which the test shows equals MAX_BODY.
  std::vector<std::uint8_t> stream = hex("00000001 3C020000");
  stream.resize(FRAME_HEAD_LEN + MAX_BODY, 0x11);
  stream.back() = 0x5A;
  auto got = decode_all(stream);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.frames.size(), 1u);
  const auto& record = std::get<RecordFrame>(got.frames[0]);
  EXPECT_EQ(record.tag, 572u);
  ASSERT_EQ(record.body.size(), MAX_BODY);
  EXPECT_EQ(record.body.front(), 0x11);
  EXPECT_EQ(record.body.back(), 0x5A);
}

// A declared length is only a claim: what the decoder holds grows with the bytes that arrive.
TEST(WireFrame, BodyBufferGrowsWithTheBytesThatArrive) {
  struct Case {
    const char* name;
    const char* head;
    std::size_t arrived;    // body bytes committed before looking
    std::size_t want_size;  // what want() offers next
  } cases[] = {
      {"a head declaring MAX_BODY", "00000001 3C020000", 0, FrameDecoder::BODY_FIRST_STEP},
      {"a small body at once", "00000000 40000000", 0, 64},
      {"a small body, part arrived", "00000000 40000000", 10, 54},
      {"past the first step it doubles", "00000000 00000100", FrameDecoder::BODY_FIRST_STEP,
       FrameDecoder::BODY_FIRST_STEP},
      {"never past the declared end", "00000000 70170000", FrameDecoder::BODY_FIRST_STEP,
       6000 - FrameDecoder::BODY_FIRST_STEP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    auto head = hex(c.head);
    std::span<const std::uint8_t> in(head);
    ASSERT_TRUE(decoder.feed(in).ok());
    std::size_t arrived = 0;
    while (arrived < c.arrived) {
      // The committed bytes are never written, because only the size of the next want() matters
      // here.
      const std::size_t n = std::min(decoder.want().size(), c.arrived - arrived);
      ASSERT_TRUE(decoder.commit(n).ok());
      arrived += n;
    }
    EXPECT_EQ(decoder.want().size(), c.want_size);
  }
}

TEST(WireFrame, NeverAsksForBytesBeyondTheCurrentFrame) {
  // A stream reader fills want(); it must never take bytes of the next frame.
  auto bytes = hex("00000000 03000000 0B0102 | 00000000 00000000 | 02000000 3C020000 AABB");
  FrameDecoder decoder;
  std::size_t pos = 0;
  std::vector<WireFrame> frames;
  while (pos < bytes.size()) {
    auto into = decoder.want();
    ASSERT_FALSE(into.empty());
    std::size_t n =
        std::min<std::size_t>(into.size(), 2);  // a stream that delivers 2 bytes at most
    // This guards the copy only against the end of the stream. Correct frame boundaries are shown
    // by the frames collected at the end.
    ASSERT_LE(pos + into.size(), bytes.size());
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, into.begin());
    pos += n;
    auto step = decoder.commit(n);
    ASSERT_TRUE(step.ok());
    if (step->has_value()) frames.push_back(std::move(**step));
  }
  EXPECT_EQ(frames, (std::vector<WireFrame>{ControlFrame{hex("0B0102")}, ControlFrame{},
                                            RecordFrame{572, hex("AABB")}}));
}

TEST(WireFrame, ReportsWherePartialInputStopped) {
  // Six bytes stop inside the 8-byte head, so no frame is returned and the decoder is mid-frame.
  auto in_head = decode_all(hex("00000000 0300"));
  EXPECT_TRUE(in_head.mid_frame);
  EXPECT_TRUE(in_head.frames.empty());
  FrameDecoder decoder;
  auto bytes = hex("00000000 03000000 0B");
  std::span<const std::uint8_t> in(bytes);
  ASSERT_TRUE(decoder.feed(in).ok());
  EXPECT_TRUE(decoder.in_body());
  // The head declares 3 body bytes and 1 has arrived, so want() offers exactly the remaining 2.
  EXPECT_EQ(decoder.want().size(), 2u);
  // reset drops the half-read frame, and the decoder expects a head again.
  decoder.reset();
  EXPECT_TRUE(decoder.at_frame_start());
}

TEST(WireFrame, SilenceText) {
  EXPECT_EQ(silence_text(), "servidor mudo 10 s (sin su reloj de 1 Hz): enlace caído");
}

}  // namespace
}  // namespace tarvellon::wire
