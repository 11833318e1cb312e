// Byte strings written as hexadecimal text in tests; blanks and '|' separate groups.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvellon::test {

// Reads hex digits in pairs, high nibble first, in either letter case. Spaces, '|' and newlines
// are skipped even between the two digits of one byte, so "A B" gives 0xAB. Any other character
// throws, and so does an unpaired digit left at the end.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair that is still waiting for its second digit, or -1 when no
  // digit is waiting.
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) {
      if (c == ' ' || c == '|' || c == '\n') continue;
      throw std::invalid_argument("bad hex text");
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex text");
  return out;
}

// Writes two uppercase digits per byte with no separators, and an empty vector gives an empty
// string. When two to_hex strings are compared and differ, the failure message prints both byte
// strings readably.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace tarvellon::test
