// The interface server's route table: which target reaches which handler. Adding a route is one
// row here (and its handler above the table); the work itself lives in the route's own file.
#include <array>
#include <atomic>
#include <string>

#include "ui/page_assembly.hpp"
#include "ui/request.hpp"
#include "ui/routes.hpp"
#include "ui/server.hpp"

namespace tarvellon {

namespace {

namespace r = ui_routes;

asio::awaitable<void> serve_activate(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::activate_body());
}

asio::awaitable<void> serve_peers(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::peers_body(c.state));
}

asio::awaitable<void> serve_pair(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::pair_body(c.target, c.state));
}

asio::awaitable<void> serve_peers_forget(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::forget_body(c.target, c.state));
}

asio::awaitable<void> serve_app_js(RouteCall& c) {
  UI_COUNTERS.appjs_pedido.fetch_add(1, std::memory_order_relaxed);
  co_await r::write_head_and_body(c.stream, r::REPLY_SCRIPT_HEAD,
                                  app_js_body(c.local_port, c.scope.hooks().pages));
}

asio::awaitable<void> serve_haptics(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, co_await r::haptics_body(c.state));
}

asio::awaitable<void> serve_vibrate(RouteCall& c) {
  (void)co_await write_json_reply(c.stream,
                                  co_await r::vibrate_body(std::string(c.target), c.state));
}

asio::awaitable<void> serve_select(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::select_body(c.target));
}

asio::awaitable<void> serve_rumble(RouteCall& c) {
  (void)co_await write_json_reply(c.stream,
                                  co_await r::rumble_body(std::string(c.target), c.state));
}

asio::awaitable<void> serve_note(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::note_body(c.target));
}

asio::awaitable<void> serve_config_set(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::config_set_body(c.target, c.scope.hooks()));
}

asio::awaitable<void> serve_config(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::config_body());
}

asio::awaitable<void> serve_ui_state(RouteCall& c) {
  (void)co_await write_json_reply(c.stream, r::ui_state_body(c.target, c.state));
}

asio::awaitable<void> serve_err_beacon(RouteCall& c) {
  r::record_err_beacon(c.target);
  (void)co_await r::write_all(c.stream, r::REPLY_BEACON_CROSS_ORIGIN);
}

asio::awaitable<void> serve_jsok_beacon(RouteCall& c) {
  r::record_jsok_beacon(c.target);
  (void)co_await r::write_all(c.stream, r::REPLY_BEACON_SAME_ORIGIN);
}

asio::awaitable<void> serve_diag(RouteCall& c) {
  std::string body = r::diag_body();
  std::string reply = r::length_head(r::REPLY_TEXT_HEAD, body.size());
  reply += body;
  (void)co_await r::write_all(c.stream, reply);
}

asio::awaitable<void> serve_event_stream(RouteCall& c) {
  // Above the cap the client is closed unanswered: an EventSource takes that as a network
  // error and tries again later, where a refusal status would stop it for good.
  UiServerScope::Slot place = c.scope.take_stream();
  if (place) co_await r::serve_stream(c.stream, c.state);
}

asio::awaitable<void> serve_background(RouteCall& c) {
  // Sent straight from the embedded constant.
  co_await r::write_head_and_body(c.stream, r::REPLY_PICTURE_HEAD,
                                  c.scope.hooks().pages.background);
}

asio::awaitable<void> serve_page(RouteCall& c) {
  co_await r::write_head_and_body(c.stream, r::REPLY_PAGE_HEAD,
                                  build_index_page(c.local_port, c.scope.hooks().pages));
}

// Whether other sites are kept away (UiRouteRow::guarded), and why.
constexpr bool CHANGES = true;      // changes state or starts work
constexpr bool HOLDS_PLACE = true;  // holds one of the few event-stream places for long
constexpr bool READS = false;       // reads, or records a beacon

// Tried top to bottom, the first match wins; the order settles the only overlaps ("/config/set"
// before "/config", "/__peers/forget" after the "/__peers" rule that does not take it). Any
// method. The two beacons count as readers: the window's start-up script and the page load them
// as images from zp://localhost, which a browser marks cross-site without an Origin.
constexpr std::array ROUTES = {
    UiRouteRow{PathRule::exact, "/__activate", CHANGES, serve_activate},
    UiRouteRow{PathRule::exact_or_query, "/__peers", READS, serve_peers},
    UiRouteRow{PathRule::prefix, "/__pair", CHANGES, serve_pair},
    UiRouteRow{PathRule::prefix, "/__peers/forget", CHANGES, serve_peers_forget},
    UiRouteRow{PathRule::prefix, "/app.js", READS, serve_app_js},
    UiRouteRow{PathRule::prefix, "/haptics", CHANGES, serve_haptics},
    UiRouteRow{PathRule::prefix, "/vibrate", CHANGES, serve_vibrate},
    UiRouteRow{PathRule::prefix, "/select", CHANGES, serve_select},
    UiRouteRow{PathRule::prefix, "/rumble", CHANGES, serve_rumble},
    UiRouteRow{PathRule::prefix, "/note", CHANGES, serve_note},
    UiRouteRow{PathRule::prefix, "/config/set", CHANGES, serve_config_set},
    UiRouteRow{PathRule::prefix, "/config", READS, serve_config},
    UiRouteRow{PathRule::prefix, "/uistate", CHANGES, serve_ui_state},
    UiRouteRow{PathRule::prefix, "/__err", READS, serve_err_beacon},
    UiRouteRow{PathRule::prefix, "/__jsok", READS, serve_jsok_beacon},
    UiRouteRow{PathRule::exact, "/__diag", READS, serve_diag},
    UiRouteRow{PathRule::exact, "/stream", HOLDS_PLACE, serve_event_stream},
    UiRouteRow{PathRule::exact, "/__bg", READS, serve_background},
    // Anything else, "/" included: there is no "not found".
    UiRouteRow{PathRule::any, "/", READS, serve_page},
};
static_assert(ROUTES.back().rule == PathRule::any, "the last route must take every target");

}  // namespace

std::span<const UiRouteRow> ui_route_table() {
  return ROUTES;
}

}  // namespace tarvellon
