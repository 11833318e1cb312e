// Building blocks for JSON texts written by hand.
#pragma once

#include <string>
#include <string_view>

namespace tarvellon {

// `text` as a JSON string literal, quotes included: quote, backslash, line feed, carriage return
// and tab get their short escapes, other characters below U+0020 become \u00xx (lowercase hex),
// everything else (DEL and non-ASCII included) is copied unchanged.
std::string json_quote(std::string_view text);

// The JSON literal true or false. Never fails.
const char* json_bool(bool value);

}  // namespace tarvellon
