// Request handling of the interface server on arbitrary bytes: UTF-8 repair, target extraction,
// route matching, the sender check and the query helpers must never crash and must keep their
// promises about what they return.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "ui/query.hpp"
#include "ui/request.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                   ? 1
                      : (b >= 0xC2 && b <= 0xDF) ? 2
                      : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4
                                                 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Characters of valid UTF-8 `s`, with no control character among them.
std::size_t count_chars_without_controls(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    check(!is_control(cp));
    i += len;
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvellon;

  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string request = utf8_lossy(raw);
  check(valid_utf8(request));
  if (valid_utf8(raw)) check(request == raw);

  const std::string_view target = request_target(request);
  check(!target.empty());
  check(target == "/" || (target.data() >= request.data() &&
                          target.data() + target.size() <= request.data() + request.size()));
  const UiRouteRow& route = match_route(target);
  const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 7580;
  const bool full = size >= REQUEST_HEAD_MAX;
  const LocalhostTrust localhost =
      size >= 3 && (data[2] & 1) != 0 ? LocalhostTrust::untrusted : LocalhostTrust::trusted;
  const bool allowed = request_allowed(request, port, full, route, localhost);
  // The cross-site rule only ever narrows what the route-blind check lets through.
  if (allowed) check(request_allowed(request, port, full, match_route("/"), localhost));
  // Distrusting localhost only ever narrows what a trusting run lets through.
  if (allowed) check(request_allowed(request, port, full, route, LocalhostTrust::trusted));
  // UTF-8 repair keeps every line break, so the head ends in the repaired text where it ended in
  // the bytes read; once it has ended, a full buffer hides nothing from the sender check.
  check(request_head_complete(raw) == request_head_complete(request));
  if (request_head_complete(request))
    check(request_allowed(request, port, true, route, localhost) ==
          request_allowed(request, port, false, route, localhost));

  for (std::string_view name : {"code", "id", "motor", "vid", "lt"}) {
    std::string filtered = query_param(target, name);
    for (char c : filtered)
      check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    (void)query_hex_u16(target, name);
    check(query_level(target, name) <= LEVEL_MAX);
  }
  auto parts = query_parts(query_of(target));
  for (std::string_view name : {"t", "key", "value", "s"}) {
    std::string decoded = percent_decode(raw_param(parts, name).value_or(std::string_view()));
    check(valid_utf8(decoded));
    std::string clean = sanitize_text(decoded, NOTE_MAX_CHARS);
    check(count_chars_without_controls(clean) <= NOTE_MAX_CHARS);
  }
  check(valid_utf8(percent_decode(raw)));

  const std::size_t pos = size == 0 ? 0 : data[0] % (request.size() + 1);
  if (auto at = char_boundary_from(request, pos)) {
    check(*at >= pos && *at < request.size());
    check((static_cast<unsigned char>(request[*at]) & 0xC0) != 0x80);
  }
  return 0;
}
