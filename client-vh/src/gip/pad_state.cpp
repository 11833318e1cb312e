/*
 * Folds raw GIP packets into a PadState and renders that state as one JSON object.
 * update_pad_state dispatches on the packet's first byte and decodes input reports as
 * little-endian fields at fixed offsets 4 to 17. pad_view_json writes the mode, normalised sticks
 * and triggers, pressed button names, counters, raw integers and a hex dump through Out into a
 * fixed stack buffer. Out checks no bounds, so PAD_JSON_MAX must cover the longest possible text.
 */
#include "gip/pad_state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace tarvellon::gip {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

// Writes into a caller's stack buffer so the whole text costs one allocation: the result string.
class Out {
 public:
  explicit Out(char* buf) : p_(buf) {}
  void lit(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void ch(char c) { *p_++ = c; }
  template <class Int>
  void num(Int v) {
    // Room for 24 characters covers any 64-bit integer: at most 20 digits plus a sign.
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  // Fixed three decimals of a value in [-1, 1], as printf's "%.3f" writes it: v * 1000 is exact
  // in double (24 + 10 bits), so rounding it to an integer (ties to even, the default mode) is
  // the correctly rounded result; every negative value, -0.0 included, keeps its minus sign.
  void fixed3(float v) {
    if (std::signbit(v)) *p_++ = '-';
    // m never exceeds 1000 because |v| <= 1; e.g. 0.4567 gives 456.7, rounded to 457, written
    // "0.457", and 1.0 gives "1.000".
    auto m = static_cast<unsigned>(std::nearbyint(std::fabs(static_cast<double>(v) * 1000.0)));
    *p_++ = static_cast<char>('0' + m / 1000);
    *p_++ = '.';
    *p_++ = static_cast<char>('0' + m / 100 % 10);
    *p_++ = static_cast<char>('0' + m / 10 % 10);
    *p_++ = static_cast<char>('0' + m % 10);
  }
  void hex2(std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    p_[0] = digits[b >> 4];
    p_[1] = digits[b & 0xF];
    p_ += 2;
  }
  [[nodiscard]] char* end() const { return p_; }

 private:
  char* p_;
};

float stick(std::int16_t v) {
  // -32768 / 32767 falls just below -1, so the clamp keeps the negative end at exactly -1.
  return std::clamp(static_cast<float>(v) / 32767.0f, -1.0f, 1.0f);
}
float trigger(std::uint16_t v) {
  // 1023 maps to 1.0; any larger reading is capped at 1.
  return std::min(static_cast<float>(v) / 1023.0f, 1.0f);
}

// Bits 0 and 1 have no names and are never printed, because the loop in pad_view_json starts at
// bit 2.
constexpr std::string_view BUTTON_NAMES[16] = {"",   "",   "menu", "view", "a",    "b",
                                               "x",  "y",  "up",   "down", "left", "right",
                                               "lb", "rb", "l3",   "r3"};

std::string_view mode_word(PadMode mode) {
  switch (mode) {
    case PadMode::announcing:
      return "announcing";
    case PadMode::live:
      return "live";
    case PadMode::mute:
      break;
  }
  return "mute";
}

// Fixed text (~170) + names (76) + six numbers (~60) + counters (~45) + hex (95) stays well below.
constexpr std::size_t PAD_JSON_MAX = 640;

}  // namespace

bool update_pad_state(PadState& pad, std::span<const std::uint8_t> data) {
  if (data.size() < 4) return false;
  switch (data[0]) {
    case GIP_ANNOUNCE:
      // A repeated announce reports no change, so it does not cause a duplicate event.
      if (pad.mode == PadMode::announcing) return false;
      pad.mode = PadMode::announcing;
      return true;
    case GIP_STATUS:
      if (data.size() == 4) return false;
      // Only the low two bits of byte 4 are kept, which gives a value from 0 to 3.
      pad.battery = static_cast<std::int8_t>(data[4] & 3);
      ++pad.hb;
      return true;
    case GIP_INPUT: {
      if (data.size() < GIP_INPUT_MIN) return false;
      pad.mode = PadMode::live;
      ++pad.n;
      // A report longer than 32 bytes keeps only its first PAD_RAW_MAX bytes, in raw and in the
      // hex dump.
      std::size_t keep = std::min(data.size(), PAD_RAW_MAX);
      std::memcpy(pad.raw.data(), data.data(), keep);
      pad.raw_len = static_cast<std::uint8_t>(keep);
      pad.buttons = le16(data, 4);
      pad.lt = le16(data, 6);
      pad.rt = le16(data, 8);
      pad.lx = static_cast<std::int16_t>(le16(data, 10));
      pad.ly = static_cast<std::int16_t>(le16(data, 12));
      pad.rx = static_cast<std::int16_t>(le16(data, 14));
      pad.ry = static_cast<std::int16_t>(le16(data, 16));
      return true;
    }
    default:
      return false;
  }
}

std::string pad_view_json(const PadState& pad) {
  char buf[PAD_JSON_MAX];
  Out o(buf);
  o.lit(R"({"mode":")");
  o.lit(mode_word(pad.mode));
  o.lit(R"(","lx":)");
  o.fixed3(stick(pad.lx));
  o.lit(R"(,"ly":)");
  // The vertical axes are written with their sign flipped; the "raw" array below keeps the
  // unflipped values.
  o.fixed3(-stick(pad.ly));
  o.lit(R"(,"rx":)");
  o.fixed3(stick(pad.rx));
  o.lit(R"(,"ry":)");
  o.fixed3(-stick(pad.ry));
  o.lit(R"(,"lt":)");
  o.fixed3(trigger(pad.lt));
  o.lit(R"(,"rt":)");
  o.fixed3(trigger(pad.rt));
  o.lit(R"(,"battery":)");
  o.num(static_cast<int>(pad.battery));
  o.lit(R"(,"pressed":[)");
  bool first = true;
  for (unsigned bit = 2; bit < 16; ++bit) {
    if ((pad.buttons & (1u << bit)) == 0) continue;
    if (!first) o.ch(',');
    first = false;
    o.ch('"');
    o.lit(BUTTON_NAMES[bit]);
    o.ch('"');
  }
  o.lit(R"(],"n":)");
  o.num(pad.n);
  o.lit(R"(,"hb":)");
  o.num(pad.hb);
  o.lit(R"(,"buttons":)");
  o.num(pad.buttons);
  o.lit(R"(,"raw":[)");
  o.num(pad.lx);
  o.ch(',');
  o.num(pad.ly);
  o.ch(',');
  o.num(pad.rx);
  o.ch(',');
  o.num(pad.ry);
  o.ch(',');
  o.num(pad.lt);
  o.ch(',');
  o.num(pad.rt);
  o.lit(R"(],"hex":")");
  // The cap stops the loop from reading past raw even when raw_len is larger than the array.
  std::size_t len = std::min<std::size_t>(pad.raw_len, PAD_RAW_MAX);
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0) o.ch(' ');
    o.hex2(pad.raw[i]);
  }
  o.lit(R"("})");
  return std::string(buf, static_cast<std::size_t>(o.end() - buf));
}

}  // namespace tarvellon::gip
