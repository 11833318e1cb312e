// Byte strings written as hex text in the protocol tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvellon::test {

// "01 11 0a" -> {0x01, 0x11, 0x0a}; blanks and line feeds between bytes are skipped.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each byte needs two adjacent hex digits. Blanks, line feeds and carriage returns are skipped
  // only between pairs.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\n' || text[i] == '\r') {
      ++i;
      continue;
    }
    // The i + 1 check catches a lone final digit. Any character that is not a hex digit throws
    // invalid_argument carrying its offset.
    if (i + 1 >= text.size() || nibble(text[i]) < 0 || nibble(text[i + 1]) < 0) {
      throw std::invalid_argument("bad hex at " + std::to_string(i));
    }
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

// Writes lowercase digit pairs separated by single spaces, so comparing two to_hex results gives a
// readable gtest diff.
inline std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  // Works for any container with contiguous data() and size().
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace tarvellon::test
