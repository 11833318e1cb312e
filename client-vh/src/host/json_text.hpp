// Building blocks for JSON texts written by hand.
#pragma once

#include <string>
#include <string_view>

namespace tarvellon {

// Which control characters have a short escape: the page's texts write backspace and form feed
// as \u0008 and \u000c, link.bin as \b and \f.
enum class JsonControlEscapes { unicode, short_backspace_formfeed };

// Appends the byte `ch` as it stands inside a JSON string literal: quote, backslash, line feed,
// carriage return and tab (and backspace and form feed when asked) get their short escapes, other
// characters below U+0020 become \u00xx (lowercase hex), every other byte is copied unchanged.
// Never fails.
void append_json_escaped(std::string& out, char ch, JsonControlEscapes escapes);

// `text` as a JSON string literal, quotes included: quote, backslash, line feed, carriage return
// and tab get their short escapes, other characters below U+0020 become \u00xx (lowercase hex),
// everything else (DEL and non-ASCII included) is copied unchanged.
std::string json_quote(std::string_view text);

// The JSON literal true or false. Never fails.
const char* json_bool(bool value);

}  // namespace tarvellon
