// Wire frames: the unit on the link's byte stream. Every frame is an 8-byte head of two u32
// little-endian values A and B, then a body. A != 0: a record frame (body of A bytes, tag B).
// A == 0: a control frame (body of B bytes). Pure encoding and decoding, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::wire {

inline constexpr std::size_t FRAME_HEAD_LEN = 8;
// Largest body accepted in either variant; a body of exactly this size is accepted.
inline constexpr std::uint32_t MAX_BODY = 0x1000000;
// The server's heartbeat is 1 Hz, so this long without a complete frame means the link is gone.
inline constexpr int FRAME_SILENCE_SECS = 10;
inline constexpr std::string_view SILENCE_TEMPLATE =
    "servidor mudo {} s (sin su reloj de 1 Hz): enlace caído";
inline constexpr std::string_view EARLY_EOF_TEXT = "early eof";

struct RecordFrame {
  std::uint32_t tag = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const RecordFrame&, const RecordFrame&) = default;
};

struct ControlFrame {
  std::vector<std::uint8_t> body;
  friend bool operator==(const ControlFrame&, const ControlFrame&) = default;
};

using WireFrame = std::variant<RecordFrame, ControlFrame>;

// The silence text filled with FRAME_SILENCE_SECS.
std::string silence_text();

// The two values of a frame head.
struct FrameHead {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  [[nodiscard]] bool is_record() const { return a != 0; }
  [[nodiscard]] std::uint32_t body_len() const { return a != 0 ? a : b; }
};

// Reads A and B from the first 8 bytes of `head` (precondition: at least 8 bytes).
FrameHead read_frame_head(std::span<const std::uint8_t> head);

// Fails with "record content {A} exceeds MAX_BODY" or "control body {B} exceeds MAX_BODY".
Status check_frame_head(const FrameHead& head);

// One buffer: u32 0, u32 body length, body. Precondition: body.size() <= MAX_BODY.
std::vector<std::uint8_t> encode_control_frame(std::span<const std::uint8_t> body);

// One buffer: u32 body length, u32 tag, body. Precondition: body not empty (an empty record
// would read back as a control frame) and body.size() <= MAX_BODY.
std::vector<std::uint8_t> encode_record_frame(std::uint32_t tag,
                                              std::span<const std::uint8_t> body);

// Encodes either variant.
std::vector<std::uint8_t> encode_frame(const WireFrame& frame);

// Incremental decoder of one frame after another. It never asks for more bytes than the
// current frame still needs, so a stream reader that fills want() never reads past a frame.
// The body length is checked before any body buffer is reserved, and the body's buffer grows
// with the bytes that arrive (BODY_FIRST_STEP, then doubling), so a head alone never costs more
// than the first step. After an error the decoder stays failed and repeats the error.
class FrameDecoder {
 public:
  // The most a body's buffer holds before any of its bytes have arrived.
  static constexpr std::size_t BODY_FIRST_STEP = 4096;

  // Where the next bytes of the current frame go: at most BODY_FIRST_STEP bytes of a body, or
  // as many as have arrived of it, whichever is more. Empty only after an error.
  std::span<std::uint8_t> want();

  // Accepts `n` bytes the caller wrote to the start of want() (n <= want().size()). Returns the
  // frame once it is complete, nothing while more bytes are needed, or the size error.
  Result<std::optional<WireFrame>> commit(std::size_t n);

  // Copies from the front of `in` (advancing it) until one frame completes or `in` runs out.
  // Returns the frame, nothing when `in` ran out first, or the size error.
  Result<std::optional<WireFrame>> feed(std::span<const std::uint8_t>& in);

  // True while no byte of a frame has been taken: an end of stream here is a clean end.
  [[nodiscard]] bool at_frame_start() const { return !in_body_ && got_ == 0; }
  // True once the head is complete and body bytes are awaited.
  [[nodiscard]] bool in_body() const { return in_body_; }
  // Drops a partly read frame and any error.
  void reset();

 private:
  std::uint8_t head_[FRAME_HEAD_LEN] = {};
  FrameHead parsed_{};
  std::vector<std::uint8_t> body_;
  std::size_t got_ = 0;
  bool in_body_ = false;
  std::optional<Error> failed_;
};

}  // namespace tarvellon::wire
