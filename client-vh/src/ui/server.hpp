// The local interface server: a minimal HTTP/1.1 server on 127.0.0.1 that serves the page, its
// script and picture, the page's JSON endpoints, two beacons, the diagnostics text and the event
// stream. One request per connection: one read, one reply, then the connection closes (the event
// stream stays open).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "host/shared_state.hpp"
#include "runtime/commands.hpp"
#include "ui/page_assembly.hpp"
#include "ui/request.hpp"

namespace tarvellon {

// Diagnostics counters shown by "/__diag"; process-wide, never reset.
struct UiCounters {
  std::atomic<std::uint64_t> init{0};             // start-up reports of the window's script
  std::atomic<std::uint64_t> page{0};             // start reports of the page script
  std::atomic<std::uint64_t> appjs_pedido{0};     // "/app.js" requests
  std::atomic<std::uint64_t> clientes_stream{0};  // event-stream clients connected now
};
extern UiCounters& UI_COUNTERS;

// One pinned server as the page lists it.
struct PeerEntry {
  std::string id;
  std::string label;
};

// What the routes call in other parts of the program. An empty member falls back to the
// behaviour described on it, so a default UiHooks serves every route.
struct UiHooks {
  // Adds or removes the start-with-session entry; blocks until done. Empty: nothing is done.
  std::function<void(bool enabled)> set_start_with_windows;
  // The page's files.
  PageFiles pages = embedded_page_files();
};

// Binds 127.0.0.1:`port`, announces the address on standard output and serves every connection
// in its own task. Ends (after logging the error) only when binding or accepting fails.
asio::awaitable<void> ui_server_task(SharedState state, std::uint16_t port);
asio::awaitable<void> ui_server_task(SharedState state, std::uint16_t port, UiHooks hooks);

// Serves the one request of `stream`, then closes it. Failures end the connection silently.
asio::awaitable<void> handle_ui_connection(asio::ip::tcp::socket stream, SharedState state,
                                           std::shared_ptr<const UiHooks> hooks);

// Writes a 200 JSON reply with `body`. Error: the write's.
asio::awaitable<Status> write_json_reply(asio::ip::tcp::socket& stream, std::string body);

// Writes "event: <name>\ndata: <data>\n\n". Error: the write's.
asio::awaitable<Status> write_sse_event(asio::ip::tcp::socket& stream, std::string_view name,
                                        std::string data);

}  // namespace tarvellon
