// Version texts: dot-separated numbers compared position by position.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvellon {

// Splits at every '.'; each piece is decimal digits with an optional leading '+', and a piece
// that is empty, holds anything else or overflows 64 bits counts as 0. Never fails.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Whether `offered` is newer than `running`: the first differing position decides, a missing
// position counting as 0. Never fails.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace tarvellon
