#include "host/json_text.hpp"

namespace tarvellon {

const char* json_bool(bool value) {
  return value ? "true" : "false";
}

std::string json_quote(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0x0f];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarvellon
