// Little-endian reads and writes over byte spans. Callers check lengths first; these helpers
// do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvellon::wire {

// Reads the byte at `at` as the low half and the next byte as the high half, so {0x34, 0x12} gives
// 0x1234. As with every helper here, `at` plus the width must not exceed the span's size.
inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to 32 bits before it is shifted, so the top bit of byte 3 lands in bit 31
// instead of overflowing a promoted int.
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The low 32 bits come from `at` and the high 32 bits from `at + 4`.
inline std::uint64_t get_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(get_u32(b, at)) |
         (static_cast<std::uint64_t>(get_u32(b, at + 4)) << 32);
}

// The conversion is modulo 2^32, so the bytes FF FF FF FF read as -1.
inline std::int32_t get_i32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int32_t>(get_u32(b, at));
}

inline std::int64_t get_i64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int64_t>(get_u64(b, at));
}

inline void put_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  // Byte i takes bits 8i to 8i+7, so 0x11223344 is written as 44 33 22 11.
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_u64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_i32(std::span<std::uint8_t> b, std::size_t at, std::int32_t v) {
  put_u32(b, at, static_cast<std::uint32_t>(v));
}

inline void put_i64(std::span<std::uint8_t> b, std::size_t at, std::int64_t v) {
  put_u64(b, at, static_cast<std::uint64_t>(v));
}

}  // namespace tarvellon::wire
