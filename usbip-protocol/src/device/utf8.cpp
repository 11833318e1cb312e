/*
 * Checks and converts UTF-8 by walking the bytes one character at a time with char_len, which both
 * public functions share. is_valid_utf8 stops at the first ill-formed character, while utf8_lossy
 * writes U+FFFD for it and skips the bytes char_len reports as bad.
 */
#include "device/utf8.hpp"

#include <cstddef>

namespace tarvellon::device {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// Length of the well-formed character starting at `i`, or 0 with `bad` = bytes of its longest
// valid prefix (at least 1) that one replacement character stands for.
std::size_t char_len(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // lo and hi narrow only the second byte: E0 needs A0..BF to exclude overlong forms, and ED
    // needs 80..9F to exclude surrogates.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    // F0 needs 90..BF to exclude overlong forms, and F4 needs 80..8F to stay within U+10FFFF; C0,
    // C1 and F5..FF fall to the else branch.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A character cut off by the end counts as one bad run of the bytes seen: F0 90 80 at the end
    // gives bad = 3 and a single replacement.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t c = s[i + k];
    const std::uint8_t min = k == 1 ? lo : std::uint8_t{0x80};
    const std::uint8_t max = k == 1 ? hi : std::uint8_t{0xBF};
    // A wrong continuation byte ends the run before it: E0 80 gives bad = 1, so 80 is examined
    // again as a lead byte and gets its own replacement.
    if (c < min || c > max) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = char_len(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = char_len(bytes, i, bad);
    if (n == 0) {
      out += REPLACEMENT;
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

}  // namespace tarvellon::device
