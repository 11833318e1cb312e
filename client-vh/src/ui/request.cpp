#include "ui/request.hpp"

namespace tarvellon {

namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the character at `i` of valid UTF-8 `s`; returns its length.
std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return len;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether `host` is `name` followed by ":<port>".
bool names_with_port(std::string_view host, std::string_view name, const std::string& port) {
  return host.size() == name.size() + 1 + port.size() &&
         equals_ignore_case(host.substr(0, name.size()), name) && host[name.size()] == ':' &&
         host.substr(name.size() + 1) == port;
}

bool host_allowed(std::string_view host, const std::string& port, LocalhostTrust localhost) {
  if (equals_ignore_case(host, "127.0.0.1") || names_with_port(host, "127.0.0.1", port))
    return true;
  const bool trusted = localhost == LocalhostTrust::trusted;
  // A browser leaves the port out of Host only for port 80, so on any other port a bare
  // "localhost" never comes from a page at http://localhost:<port>, whoever serves it; the
  // second start's activation request sends it and must still bring the window back.
  if (equals_ignore_case(host, "localhost")) return trusted || port != "80";
  // [::1] is ours exactly while localhost is: both rest on this server holding [::1] at the port.
  return trusted && (names_with_port(host, "localhost", port) || host == "[::1]" ||
                     names_with_port(host, "[::1]", port));
}

bool origin_allowed(std::string_view origin, const std::string& port, LocalhostTrust localhost) {
  return origin == "zp://localhost" || origin == "http://127.0.0.1:" + port ||
         (localhost == LocalhostTrust::trusted &&
          (origin == "http://localhost:" + port || origin == "http://[::1]:" + port));
}

}  // namespace

bool route_matches(const UiRouteRow& row, std::string_view target) {
  switch (row.rule) {
    case PathRule::exact:
      return target == row.path;
    case PathRule::exact_or_query:
      return target == row.path ||
             (starts_with(target, row.path) && target.size() > row.path.size() &&
              target[row.path.size()] == '?');
    case PathRule::prefix:
      return starts_with(target, row.path);
    case PathRule::any:
      return true;
  }
  return false;
}

const UiRouteRow& match_route(std::string_view target) {
  const std::span<const UiRouteRow> table = ui_route_table();
  for (const UiRouteRow& row : table)
    if (route_matches(row, target)) return row;
  return table.back();
}

bool request_head_complete(std::string_view bytes) {
  // The same blank line request_allowed stops at.
  return bytes.find("\n\n") != std::string_view::npos ||
         bytes.find("\n\r\n") != std::string_view::npos;
}

std::string_view request_target(std::string_view request) {
  std::size_t i = 0;
  int piece = 0;
  while (i < request.size()) {
    // Skip a run of white space.
    char32_t cp = 0;
    std::size_t len = next_char(request, i, cp);
    if (is_unicode_space(cp)) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < request.size()) {
      len = next_char(request, i, cp);
      if (is_unicode_space(cp)) break;
      i += len;
    }
    if (++piece == 2) return request.substr(start, i - start);
  }
  return "/";
}

bool request_allowed(std::string_view request, std::uint16_t port, bool buffer_full,
                     const UiRouteRow& route, LocalhostTrust localhost) {
  const std::string port_text = std::to_string(port);
  // Fetch metadata: what the browser says about who asked and how.
  bool other_site = false;  // Sec-Fetch-Site other than same-origin or none
  bool navigation = false;  // a page load rather than a subresource or script request
  bool has_origin = false;  // an Origin header was present (each one must be ours)
  std::size_t line_start = request.find('\n');
  bool headers_ended = false;
  while (line_start != std::string_view::npos) {
    ++line_start;
    std::size_t line_end = request.find('\n', line_start);
    std::string_view line =
        request.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                      : line_end - line_start);
    if (line_end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty() && line_end != std::string_view::npos) {
      headers_ended = true;
      break;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trim_blanks(line.substr(0, colon));
      std::string_view value = trim_blanks(line.substr(colon + 1));
      if (equals_ignore_case(name, "host") && !host_allowed(value, port_text, localhost))
        return false;
      if (equals_ignore_case(name, "origin")) {
        if (!origin_allowed(value, port_text, localhost)) return false;
        has_origin = true;
      }
      if (equals_ignore_case(name, "sec-fetch-site") && !equals_ignore_case(value, "same-origin") &&
          !equals_ignore_case(value, "none"))
        other_site = true;
      if ((equals_ignore_case(name, "sec-fetch-mode") &&
           (equals_ignore_case(value, "navigate") ||
            equals_ignore_case(value, "nested-navigate"))) ||
          (equals_ignore_case(name, "sec-fetch-dest") &&
           (equals_ignore_case(value, "document") || equals_ignore_case(value, "iframe") ||
            equals_ignore_case(value, "frame") || equals_ignore_case(value, "embed") ||
            equals_ignore_case(value, "object"))))
        navigation = true;
    }
    line_start = line_end;
  }
  // A cut-off header block may hide a Host or Origin we never saw.
  if (!headers_ended && buffer_full) return false;
  // Another site may load our address as an image, a no-cors fetch, a form or a (redirected)
  // page, all without an Origin; only our own page's script requests carry one of ours.
  if (other_site && route.guarded && (!has_origin || navigation)) return false;
  return true;
}

}  // namespace tarvellon
