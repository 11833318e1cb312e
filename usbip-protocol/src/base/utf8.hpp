// UTF-8 decoding shared by every text field the program reads from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvellon {

inline constexpr const char* UTF8_REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// One character at byte `i` (i < s.size()). When `valid`, `len` bytes form a well-formed
// character whose code point is `cp`; otherwise `len` (at least 1) is the longest prefix of one,
// which a single U+FFFD stands for. Overlongs, surrogates and values above U+10FFFF are invalid.
struct Utf8Step {
  std::size_t len;
  bool valid;
  char32_t cp;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view text);
// Each invalid sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view text);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(as_text(bytes));
}
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(as_text(bytes));
}

// Unicode's White_Space characters.
bool is_unicode_space(char32_t cp);
// `text` without Unicode white space at both ends; bytes that are not UTF-8 are never trimmed.
std::string_view trim_unicode_space(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a character.
std::string_view clip_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace tarvellon
