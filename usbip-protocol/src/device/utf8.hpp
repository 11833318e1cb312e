// UTF-8 checks and lossy conversion of byte strings that come from the server.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvellon::device {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace tarvellon::device
