// Hex texts the stand-in programs print in their logs and replies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvellon::tools {

// Four lowercase hex digits, zero-padded ("045e"). Never fails.
inline std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

}  // namespace tarvellon::tools
