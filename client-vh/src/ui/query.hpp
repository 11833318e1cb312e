// Arguments of the interface server's routes, taken from the request target's query string.
// Identifiers and numbers go through the filtered lookup (ASCII letters and digits kept, nothing
// decoded); free texts through the raw lookup and percent_decode. All pure, none fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvellon {

inline constexpr std::uint8_t LEVEL_MAX = 100;
inline constexpr std::size_t NOTE_MAX_CHARS = 300;
inline constexpr std::size_t UI_STATE_MAX_CHARS = 512;
inline constexpr std::size_t PAGE_EVENTS_MAX = 4096;

// The text after the first '?' of `target`; empty when there is none.
std::string_view query_of(std::string_view target);

// `query` split at every '&' (empty parts kept).
std::vector<std::string_view> query_parts(std::string_view query);

// The value of `name` in the target's query with everything but A-Z, a-z, 0-9 removed; empty
// when absent.
std::string query_param(std::string_view target, std::string_view name);

// The filtered value read as hexadecimal; nullopt when empty, not hex or above 0xFFFF.
std::optional<std::uint16_t> query_hex_u16(std::string_view target, std::string_view name);

// The filtered value read as a decimal u32 capped at LEVEL_MAX; 0 when empty, not a number or
// above 4294967295.
std::uint8_t query_level(std::string_view target, std::string_view name);

// The undecoded value of the first part starting with `name` "="; nullopt when none does.
std::optional<std::string_view> raw_param(std::span<const std::string_view> parts,
                                          std::string_view name);
inline std::optional<std::string_view> raw_param_t(std::span<const std::string_view> parts) {
  return raw_param(parts, "t");
}
inline std::optional<std::string_view> raw_param_key(std::span<const std::string_view> parts) {
  return raw_param(parts, "key");
}
inline std::optional<std::string_view> raw_param_value(std::span<const std::string_view> parts) {
  return raw_param(parts, "value");
}
inline std::optional<std::string_view> raw_param_s(std::span<const std::string_view> parts) {
  return raw_param(parts, "s");
}

// %XX escapes and '+' decoded; a malformed escape stays as written; invalid UTF-8 in the result
// becomes U+FFFD.
std::string percent_decode(std::string_view raw);

// `text` (UTF-8) without control characters (U+0000-001F, U+007F-009F), cut to `max_chars`
// characters.
std::string sanitize_text(std::string_view text, std::size_t max_chars);

// sanitize_text for a line of the log: also without the characters that reorder what follows
// them on screen (U+202A-202E, U+2066-2069), which could make a line read as another.
std::string sanitize_log_text(std::string_view text, std::size_t max_chars);

// True when every byte is '0'-'9' (true for the empty text).
bool all_ascii_digits(std::string_view text);

// Byte index of the first character start at or after `pos`; nullopt when the text ends first.
std::optional<std::size_t> char_boundary_from(std::string_view text, std::size_t pos);

}  // namespace tarvellon
