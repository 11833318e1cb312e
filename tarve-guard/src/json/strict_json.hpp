// A strict JSON reader shared by every file the program parses from outside: the text must be
// exactly one value (white space around it allowed, no byte-order mark), and an object keeps all
// its keys in order, repeated ones included, so that a caller can refuse a key given twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvellon {

// A parsed JSON value.
struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  // A number written as a non-negative integer that fits in 64 bits.
  std::optional<std::uint64_t> unsigned_value;
  std::string text;               // a string's value
  std::vector<std::string> keys;  // an object's keys, in order, repeats kept
  std::vector<JsonNode> items;    // an object's values (matching keys) or an array's items
};

// Parses `text` as one JSON value. Fails with the reader's text on bad syntax, invalid UTF-8,
// anything but white space after the value, or nesting deeper than 128.
Result<JsonNode> parse_strict_json(std::string_view text);

// How error texts name a value's type: "null", "a boolean", "a number", "a string", "a map",
// "a sequence". Never fails.
const char* json_kind_name(const JsonNode& node);

}  // namespace tarvellon
