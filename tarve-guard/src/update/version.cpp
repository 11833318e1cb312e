/*
 * Splits dotted version texts into numbers and compares them position by position, padding the
 * shorter list with zeros, so "1.2" and "1.2.0" compare equal.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace tarvellon {

namespace {

std::uint64_t parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  const char* end = piece.data() + piece.size();
  auto [ptr, ec] = std::from_chars(piece.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    // The piece before the next dot, or the rest when there is none: "1..2" gives {1, 0, 2}.
    out.push_back(parse_piece(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  const std::vector<std::uint64_t> a = parse_version(offered);
  const std::vector<std::uint64_t> b = parse_version(running);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    // Numbers, not text, are compared: "1.10" against "1.9" gives 10 > 9, so it is newer.
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace tarvellon
