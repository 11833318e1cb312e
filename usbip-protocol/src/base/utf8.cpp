/*
 * Decodes UTF-8 one character at a time with utf8_step, which checks the lead byte and narrows the
 * range allowed for the second byte. The other helpers walk text with that step. Validation stops
 * at the first invalid step, lossy conversion swaps each invalid step's bytes for one U+FFFD, and
 * trimming uses it to recognize white space at both ends.
 */
#include "base/utf8.hpp"

namespace tarvellon {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t len = 0;
  char32_t cp = 0;
  // Allowed range of the second byte: excludes overlongs, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF can never start a character, so each stands
    // alone as one invalid byte.
    return {1, false, 0};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A character cut off by the end of text is invalid with len k: "E2 82" at the end yields len
    // 2 and a single U+FFFD.
    if (i + k >= s.size()) return {k, false, 0};
    auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    // E0 80 80 stops here with len 1, since 80 is below the E0 minimum of A0.
    if (b < min || b > max) return {k, false, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {len, true, cp};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    if (step.valid) {
      out.append(text, i, step.len);
    } else {
      out += UTF8_REPLACEMENT;
    }
    i += step.len;
  }
  return out;
}

std::string_view clip_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // A continuation byte (10xxxxxx) at `cut` means a character would be split there.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {
// Length of the space character starting at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  Utf8Step step = utf8_step(s, i);
  return step.valid && is_unicode_space(step.cp) ? step.len : 0;
}
}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 4 bytes back).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    // The last character counts as space only if one valid step from start reaches exactly end.
    // Invalid bytes give 0 and stop the trim.
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarvellon
