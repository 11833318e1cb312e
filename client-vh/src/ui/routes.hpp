// The work behind each route of the interface server, shared by its source files.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtime/state.hpp"
#include "ui/server.hpp"

namespace tarvellon {

// What a route handler works with, for the one request of its connection.
struct RouteCall {
  asio::ip::tcp::socket& stream;
  const SharedState& state;
  UiServerScope& scope;
  std::string_view target;
  // The port of the accepted socket's own address: the one written into the page and script.
  std::uint16_t local_port;
};

}  // namespace tarvellon

namespace tarvellon::ui_routes {

using asio::ip::tcp;

// Reply heads (the bodies follow them). The page and its script forbid every frame: inside
// another site's (faint) frame, clicks meant for that site would work our page, whose own
// requests are same-origin there. The window's web view shows the page top-level, unaffected.
inline constexpr std::string_view REPLY_PAGE_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
    "Content-Length: ";
inline constexpr std::string_view REPLY_SCRIPT_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/javascript; charset=utf-8\r\n"
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
    "Content-Length: ";
inline constexpr std::string_view REPLY_PICTURE_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: max-age=86400\r\n"
    "Content-Length: ";
inline constexpr std::string_view REPLY_TEXT_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Access-Control-Allow-Origin: *\r\nContent-Length: ";
inline constexpr std::string_view REPLY_JSON_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
    "Content-Length: ";
inline constexpr std::string_view REPLY_HEAD_END = "\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view REPLY_BEACON_CROSS_ORIGIN =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view REPLY_BEACON_SAME_ORIGIN =
    "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view REPLY_STREAM_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n";
inline constexpr std::string_view REPLY_FORBIDDEN =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

// Writes all of `bytes`. Error: the write's (a write that makes no progress included).
asio::awaitable<Status> write_all(tcp::socket& stream, std::string_view bytes);

// `head_start`, the decimal `length` and the end of the head. Never fails.
std::string length_head(std::string_view head_start, std::size_t length);

// The head, then the body in a second write; a failed write ends it silently.
asio::awaitable<void> write_head_and_body(tcp::socket& stream, std::string_view head_start,
                                          std::string_view body);

// "/stream": head, replay, then every event until the client or the bus goes away.
asio::awaitable<void> serve_stream(tcp::socket& stream, const SharedState& state);

// Settings, device, pairing, peers and activation: each returns the JSON body.
std::string config_body();
std::string config_set_body(std::string_view target, const UiHooks& hooks);
std::string select_body(std::string_view target);
std::string ui_state_body(std::string_view target, const SharedState& state);
std::string pair_body(std::string_view target, const SharedState& state);
std::string peers_body(const SharedState& state);
std::string forget_body(std::string_view target, const SharedState& state);
std::string activate_body();

// Vibration: each returns the JSON body once the outcome is known.
asio::awaitable<std::string> haptics_body(const SharedState& state);
asio::awaitable<std::string> vibrate_body(std::string target, const SharedState& state);
asio::awaitable<std::string> rumble_body(std::string target, const SharedState& state);

// Diagnostics.
void record_err_beacon(std::string_view target);
void record_jsok_beacon(std::string_view target);
// Logs the page's note "nota: <text>", at most PEER_LOG_BURST of them a second; the notes held
// back are then counted in one "(N more)" line.
std::string note_body(std::string_view target);
// Writes the count of notes held back now and starts their allowance afresh.
void flush_note_log();
std::string diag_body();

}  // namespace tarvellon::ui_routes
