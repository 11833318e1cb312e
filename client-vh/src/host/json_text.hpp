// Hand-written JSON: the texts the program builds itself, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tarvellon {

// `text` as a JSON string literal, quotes included; never fails.
std::string json_quote(std::string_view text);

}  // namespace tarvellon
