// Short hexadecimal texts for identifiers in logs, status lines and replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvellon {

// Four lowercase hexadecimal digits, zero-padded ("045e"). Never fails.
inline std::string hex4(std::uint16_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(4, '0');
  for (std::size_t i = 4; i-- > 0;) {
    out[i] = digits[value & 0xFu];
    value = static_cast<std::uint16_t>(value >> 4);
  }
  return out;
}

}  // namespace tarvellon
