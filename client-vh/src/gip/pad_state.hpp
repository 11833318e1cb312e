// The live view of a GIP (Xbox One protocol) controller: the record the server-message dispatcher
// keeps per attachment, how a GIP packet changes it, and the JSON text of the page's "pad" event.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tarvellon::gip {

inline constexpr std::size_t PAD_RAW_MAX = 32;

// GIP message types the view follows.
inline constexpr std::uint8_t GIP_ANNOUNCE = 0x02;
inline constexpr std::uint8_t GIP_STATUS = 0x03;
inline constexpr std::uint8_t GIP_INPUT = 0x20;
// An input report carries every field up to the right stick's vertical axis.
inline constexpr std::size_t GIP_INPUT_MIN = 18;

enum class PadMode : std::uint8_t {
  mute = 0,        // nothing seen yet
  announcing = 1,  // the announce packet was the last packet that changed the mode
  live = 2,        // input reports are flowing
};

struct PadState {
  std::array<std::uint8_t, PAD_RAW_MAX> raw{};  // first bytes of the last input report
  std::uint64_t n = 0;                          // input reports taken in
  std::uint64_t hb = 0;                         // status packets taken in
  std::uint16_t buttons = 0;
  std::uint16_t lt = 0;
  std::uint16_t rt = 0;
  std::int16_t lx = 0;
  std::int16_t ly = 0;
  std::int16_t rx = 0;
  std::int16_t ry = 0;
  std::int8_t battery = -1;  // 0..3 from the last status packet; -1 before the first one
  std::uint8_t raw_len = 0;  // valid bytes of `raw`, at most PAD_RAW_MAX
  PadMode mode = PadMode::mute;
};

// Takes in the data of one successful IN completion. Returns whether the record changed (and a
// "pad" event is due): an announce unless already announcing, a status packet longer than 4
// bytes, an input report of at least 18 bytes. Anything shorter than 4 bytes or of another type
// changes nothing. Never fails.
bool update_pad_state(PadState& pad, std::span<const std::uint8_t> data);

// The "pad" event's JSON text. Never fails while raw_len <= PAD_RAW_MAX (the writer's duty).
std::string pad_view_json(const PadState& pad);

}  // namespace tarvellon::gip
