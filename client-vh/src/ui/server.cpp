#include "ui/server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdio>
#include <utility>

#include "base/utf8.hpp"
#include "host/log.hpp"
#include "host/runtime.hpp"
#include "platform/descriptors.hpp"
#include "ui/routes.hpp"

namespace tarvellon {

UiCounters& UI_COUNTERS = *new UiCounters();

namespace {

using asio::ip::tcp;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string length_head(std::string_view head_start, std::size_t length) {
  std::string head(head_start);
  head += std::to_string(length);
  head += ui_routes::REPLY_HEAD_END;
  return head;
}

// Head, then the body in a second write.
asio::awaitable<void> write_head_and_body(tcp::socket& stream, std::string_view head_start,
                                          std::string_view body) {
  std::string head = length_head(head_start, body.size());
  if (!(co_await ui_routes::write_all(stream, head)).ok()) co_return;
  (void)co_await ui_routes::write_all(stream, body);
}

asio::awaitable<void> run_route(tcp::socket& stream, const SharedState& state,
                                const UiHooks& hooks, std::string_view target,
                                std::uint16_t local_port) {
  namespace r = ui_routes;
  switch (match_route(target)) {
    case UiRoute::activate:
      (void)co_await write_json_reply(stream, r::activate_body());
      break;
    case UiRoute::peers:
      (void)co_await write_json_reply(stream, r::peers_body(state));
      break;
    case UiRoute::pair:
      (void)co_await write_json_reply(stream, r::pair_body(target, state));
      break;
    case UiRoute::peers_forget:
      (void)co_await write_json_reply(stream, r::forget_body(target, state));
      break;
    case UiRoute::app_js:
      UI_COUNTERS.appjs_pedido.fetch_add(1, std::memory_order_relaxed);
      co_await write_head_and_body(stream, r::REPLY_SCRIPT_HEAD,
                                   app_js_body(local_port, hooks.pages));
      break;
    case UiRoute::haptics:
      (void)co_await write_json_reply(stream, co_await r::haptics_body(state));
      break;
    case UiRoute::vibrate:
      (void)co_await write_json_reply(stream, co_await r::vibrate_body(std::string(target), state));
      break;
    case UiRoute::select:
      (void)co_await write_json_reply(stream, r::select_body(target));
      break;
    case UiRoute::rumble:
      (void)co_await write_json_reply(stream, co_await r::rumble_body(std::string(target), state));
      break;
    case UiRoute::note:
      (void)co_await write_json_reply(stream, r::note_body(target));
      break;
    case UiRoute::config_set:
      (void)co_await write_json_reply(stream, r::config_set_body(target, hooks));
      break;
    case UiRoute::config:
      (void)co_await write_json_reply(stream, r::config_body());
      break;
    case UiRoute::ui_state:
      (void)co_await write_json_reply(stream, r::ui_state_body(target, state));
      break;
    case UiRoute::err_beacon:
      r::record_err_beacon(target);
      (void)co_await r::write_all(stream, r::REPLY_BEACON_CROSS_ORIGIN);
      break;
    case UiRoute::jsok_beacon:
      r::record_jsok_beacon(target);
      (void)co_await r::write_all(stream, r::REPLY_BEACON_SAME_ORIGIN);
      break;
    case UiRoute::diag: {
      std::string body = r::diag_body();
      std::string reply = length_head(r::REPLY_TEXT_HEAD, body.size());
      reply += body;
      (void)co_await r::write_all(stream, reply);
      break;
    }
    case UiRoute::stream:
      co_await r::serve_stream(stream, state);
      break;
    case UiRoute::background:
      // Sent straight from the embedded constant.
      co_await write_head_and_body(stream, r::REPLY_PICTURE_HEAD, hooks.pages.background);
      break;
    case UiRoute::page:
      co_await write_head_and_body(stream, r::REPLY_PAGE_HEAD,
                                   build_index_page(local_port, hooks.pages));
      break;
  }
}

}  // namespace

asio::awaitable<Status> write_json_reply(tcp::socket& stream, std::string body) {
  std::string reply = length_head(ui_routes::REPLY_JSON_HEAD, body.size());
  reply += body;
  co_return co_await ui_routes::write_all(stream, reply);
}

asio::awaitable<Status> write_sse_event(tcp::socket& stream, std::string_view name,
                                        std::string data) {
  std::string event = "event: ";
  event += name;
  event += "\ndata: ";
  event += data;
  event += "\n\n";
  co_return co_await ui_routes::write_all(stream, event);
}

asio::awaitable<Status> ui_routes::write_all(tcp::socket& stream, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), as_tuple);
  if (ec) co_return Error(ec.message());
  if (n != bytes.size()) co_return Error("escritura incompleta");
  co_return Status();
}

asio::awaitable<void> handle_ui_connection(tcp::socket stream, SharedState state,
                                           std::shared_ptr<const UiHooks> hooks) {
  std::array<char, REQUEST_BUF_LEN> buf{};
  auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple);
  // A peer that closed at once sent an empty request.
  if (read_ec && read_ec != asio::error::eof) co_return;
  const std::string request = utf8_lossy(std::string_view(buf.data(), n));
  const std::string_view target = request_target(request);

  std::error_code ec;
  const tcp::endpoint local = stream.local_endpoint(ec);
  if (ec) co_return;
  const std::uint16_t local_port = local.port();

  if (!request_allowed(request, local_port, n == REQUEST_BUF_LEN)) {
    (void)co_await ui_routes::write_all(stream, ui_routes::REPLY_FORBIDDEN);
    co_return;
  }
  co_await run_route(stream, state, *hooks, target, local_port);
}

asio::awaitable<void> ui_server_task(SharedState state, std::uint16_t port) {
  UiHooks defaults;  // named: GCC 12 mishandles an aggregate temporary inside a co_await
  co_await ui_server_task(std::move(state), port, std::move(defaults));
}

asio::awaitable<void> ui_server_task(SharedState state, std::uint16_t port, UiHooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  auto shared_hooks = std::make_shared<const UiHooks>(std::move(hooks));
  std::error_code ec;
  {
    tcp::acceptor listener(ex);
    const tcp::endpoint where(asio::ip::address_v4::loopback(), port);
    listener.open(where.protocol(), ec);
    // Asio leaves sockets inheritable; children of the web engine must not keep the port.
    if (!ec) platform::set_close_on_exec(listener.native_handle());
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(where, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      // Standard output only: this line is not part of the log.
      std::printf("interfaz en http://127.0.0.1:%u\n", static_cast<unsigned>(port));
      std::fflush(stdout);
      for (;;) {
        auto [accept_ec, stream] = co_await listener.async_accept(as_tuple);
        if (accept_ec) {
          ec = accept_ec;
          break;
        }
        platform::set_close_on_exec(stream.native_handle());
        // Each connection gets its own copy of the shared handles.
        spawn(ex, handle_ui_connection(std::move(stream), state, shared_hooks));
      }
    }
  }
  { auto dropped = std::move(state); }
  app_log("interfaz: el servidor local terminó: " + ec.message());
}

}  // namespace tarvellon
