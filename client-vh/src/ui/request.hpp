// Reading a request of the interface server: its target, its route and whether its sender may
// be served. Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvellon {

// The most a request head may take, cookies included; a longer head is refused unread.
inline constexpr std::size_t REQUEST_HEAD_MAX = 8 * 1024;

// The rows of the route table, in matching order.
enum class UiRoute {
  activate,
  peers,
  pair,
  peers_forget,
  app_js,
  haptics,
  vibrate,
  select,
  rumble,
  note,
  config_set,
  config,
  ui_state,
  err_beacon,
  jsok_beacon,
  diag,
  stream,
  background,
  page,
};

// The first route whose rule matches `target` (byte for byte, case-sensitive); never fails.
UiRoute match_route(std::string_view target);

// Whether `bytes` hold the blank line that ends a request head (a line feed followed by an empty
// line, with or without its carriage return); never fails.
bool request_head_complete(std::string_view bytes);

// The second piece of `request` split at runs of Unicode white space; "/" when there is none.
std::string_view request_target(std::string_view request);

// Whether `route` changes state or starts work (settings, device choice, pairing, peers, page
// state, vibration, notes, activation); never fails.
bool route_changes_state(UiRoute route);

// Whether the request may come from our own page: every Host header names 127.0.0.1 or
// localhost (optionally with `port`) and every Origin header is zp://localhost or
// http://127.0.0.1:<port> / http://localhost:<port>; requests without them pass. For a route that
// changes state, a request a browser marks (Sec-Fetch-Site) as cross-site or same-site passes
// only with one of those Origins and when it is not a navigation. A request that filled the whole
// buffer before its headers ended (`buffer_full`) cannot be checked and fails.
bool request_allowed(std::string_view request, std::uint16_t port, bool buffer_full, UiRoute route);

}  // namespace tarvellon
