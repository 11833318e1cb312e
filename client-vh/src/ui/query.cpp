/*
 * Reads parameters from the query strings of request targets and cleans free text. The target is
 * cut at its first '?' and split at '&', and a named value is found by its prefix. Readers for
 * identifiers and numbers keep only ASCII letters and digits and never decode. percent_decode and
 * the sanitizers work on UTF-8 and put U+FFFD in place of invalid sequences.
 */
#include "ui/query.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace tarvellon {

namespace {

// Gives 0-15 for a hexadecimal digit of either case; -1 marks any other byte, and callers test for
// it before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view query_of(std::string_view target) {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// An empty query yields one empty part, and "a&&b" yields "a", "", "b". The loop ends at the part
// with no '&' after it.
std::vector<std::string_view> query_parts(std::string_view query) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) {
      parts.push_back(query.substr(start));
      return parts;
    }
    parts.push_back(query.substr(start, amp - start));
    start = amp + 1;
  }
}

std::optional<std::string_view> raw_param(std::span<const std::string_view> parts,
                                          std::string_view name) {
  for (std::string_view part : parts) {
    // The '=' check keeps name "k" from matching "key=1". "t=" still matches with an empty value,
    // and the first match wins.
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string query_param(std::string_view target, std::string_view name) {
  auto parts = query_parts(query_of(target));
  std::string kept;
  if (auto value = raw_param(parts, name)) {
    for (char c : *value) {
      if (is_ascii_alnum(c)) kept += c;
    }
  }
  return kept;
}

std::optional<std::uint16_t> query_hex_u16(std::string_view target, std::string_view name) {
  std::string digits = query_param(target, name);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(v);
    // Checked after each digit, so the value stays well within u32. "10000" reaches 0x10000 and
    // fails, while leading zeros as in "0001" pass.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint8_t query_level(std::string_view target, std::string_view name) {
  std::string digits = query_param(target, name);
  std::uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
  // Letters survive the filter but stop from_chars early, so "12a" fails on ptr != end and gives
  // 0. "250" passes and is capped to 100.
  if (digits.empty() || ec != std::errc() || ptr != end) return 0;
  return static_cast<std::uint8_t>(value > LEVEL_MAX ? LEVEL_MAX : value);
}

std::string percent_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // The test i + 2 < size needs both hex digits present, so a trailing "%4" is copied as
    // written. The decoded bytes are checked as UTF-8 below: "%C3%A9" gives é, and a lone "%FF"
    // gives U+FFFD.
    if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      text.append(bytes, i, step.len);
    } else {
      text += UTF8_REPLACEMENT;
    }
    i += step.len;
  }
  return text;
}

namespace {

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

bool is_bidi_control(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `text` without the characters `dropped` names, invalid sequences replaced, cut to `max_chars`.
template <class Dropped>
std::string kept_text(std::string_view text, std::size_t max_chars, Dropped dropped) {
  std::string out;
  std::size_t kept = 0;
  // kept counts output characters only. Dropped ones cost nothing, a replacement costs one, and
  // the loop stops once max_chars are out.
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    Utf8Step step = utf8_step(text, i);
    if (!step.valid) {
      out += UTF8_REPLACEMENT;
      ++kept;
    } else if (!dropped(step.cp)) {
      out.append(text, i, step.len);
      ++kept;
    }
    i += step.len;
  }
  return out;
}

}  // namespace

std::string sanitize_text(std::string_view text, std::size_t max_chars) {
  return kept_text(text, max_chars, is_control);
}

std::string sanitize_log_text(std::string_view text, std::size_t max_chars) {
  return kept_text(text, max_chars,
                   [](char32_t cp) { return is_control(cp) || is_bidi_control(cp); });
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::size_t> char_boundary_from(std::string_view text, std::size_t pos) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Walks from byte 0 by lead-byte lengths. In "aé" (61 C3 A9), pos 1 gives 1, while pos 2 falls
    // inside é and the text ends first, giving nullopt.
    if (i >= pos) return i;
    auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::nullopt;
}

}  // namespace tarvellon
