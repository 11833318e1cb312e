// Reading a request of the interface server: its target, its route and whether its sender may
// be served. Pure functions of their arguments and of the route table.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvellon {

// The most a request head may take, cookies included; a longer head is refused unread.
inline constexpr std::size_t REQUEST_HEAD_MAX = 8 * 1024;

// How a route's path is compared with a request's target, byte for byte and case-sensitive;
// nothing is percent-decoded before.
enum class PathRule {
  exact,           // the whole target is the path
  exact_or_query,  // the path alone, or the path followed by '?' and anything
  prefix,          // the target begins with the path
  any,             // every target: the last row's rule
};

// What one route call works with; defined beside the handlers.
struct RouteCall;
// Answers one request; the connection closes when it returns.
using RouteHandler = asio::awaitable<void> (*)(RouteCall& call);

// One row of the interface server's route table. The method is never looked at: a route
// answers GET, POST, HEAD or anything else alike.
struct UiRouteRow {
  PathRule rule;
  std::string_view path;
  // Whether other sites may not ask for the route: it changes state, starts work or holds one of
  // the few event-stream places.
  bool guarded;
  RouteHandler handler;
};

// The route table, in matching order; its last row matches every target. Never fails.
std::span<const UiRouteRow> ui_route_table();

// Whether `target` matches `row`'s rule; never fails.
bool route_matches(const UiRouteRow& row, std::string_view target);

// The first row of the route table that matches `target`; never fails.
const UiRouteRow& match_route(std::string_view target);

// Whether `bytes` hold the blank line that ends a request head (a line feed followed by an empty
// line, with or without its carriage return); never fails.
bool request_head_complete(std::string_view bytes);

// The second piece of `request` split at runs of Unicode white space; "/" when there is none.
std::string_view request_target(std::string_view request);

// Whether "localhost" names only this server: it holds [::1] at its port (or this computer has no
// IPv6 loopback, so nobody can), and no other program was found holding it before. Browsers reach
// "localhost" at ::1 first, so a page at localhost may otherwise be another program's.
enum class LocalhostTrust { trusted, untrusted };

// Whether the request may come from our own page: every Host header names 127.0.0.1 or
// localhost (optionally with `port`) and every Origin header is zp://localhost or
// http://127.0.0.1:<port> / http://localhost:<port>; requests without them pass. With
// LocalhostTrust::trusted, a Host of [::1] (optionally with `port`) and the Origin
// http://[::1]:<port> pass too. With LocalhostTrust::untrusted, a Host of localhost with a port
// and the Origin http://localhost:<port> fail; a bare "localhost" Host still passes unless `port`
// is 80. For a guarded route (`route.guarded`), a request a browser marks (Sec-Fetch-Site) as
// cross-site or same-site passes only with one of those Origins and when it is not a navigation.
// A request that filled the whole buffer before its headers ended (`buffer_full`) cannot be
// checked and fails.
bool request_allowed(std::string_view request, std::uint16_t port, bool buffer_full,
                     const UiRouteRow& route, LocalhostTrust localhost);

}  // namespace tarvellon
