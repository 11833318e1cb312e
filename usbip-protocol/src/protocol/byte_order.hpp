// Fixed-width integer reads and writes at an offset, big-endian (USB/IP) and little-endian (USB
// descriptors). Callers check the bounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvellon::protocol::bytes {

inline std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// Signed fields travel as their two's-complement bit pattern.
inline void put_be32(std::uint8_t* p, std::int32_t v) {
  put_be32(p, static_cast<std::uint32_t>(v));
}
inline std::int32_t be32_signed(const std::uint8_t* p) {
  return static_cast<std::int32_t>(be32(p));
}

}  // namespace tarvellon::protocol::bytes
