/*
 * Builds JSON pieces: literal booleans and quoted strings escaped byte by byte. Bytes from 0x20
 * up, other than quote and backslash, pass through unchanged, UTF-8 sequences included.
 */
#include "host/json_text.hpp"

namespace tarvellon {

const char* json_bool(bool value) {
  return value ? "true" : "false";
}

void append_json_escaped(std::string& out, char ch, JsonControlEscapes escapes) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(ch);
  const bool short_bf = escapes == JsonControlEscapes::short_backspace_formfeed;
  switch (ch) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      if (short_bf) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if (short_bf) {
        out += "\\f";
        return;
      }
      break;
    default:
      break;
  }
  if (byte < 0x20) {
    out += "\\u00";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  } else {
    out += ch;
  }
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) append_json_escaped(out, ch, JsonControlEscapes::unicode);
  out += '"';
  return out;
}

}  // namespace tarvellon
