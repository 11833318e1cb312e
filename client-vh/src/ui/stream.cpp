// "/stream": the server-sent event stream that carries the event bus to the page.
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "ui/routes.hpp"

namespace tarvellon::ui_routes {

namespace {

// Counts the client from its subscription to its end, however the route ends.
class StreamClient {
 public:
  StreamClient() { UI_COUNTERS.clientes_stream.fetch_add(1, std::memory_order_relaxed); }
  ~StreamClient() { UI_COUNTERS.clientes_stream.fetch_sub(1, std::memory_order_relaxed); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
};

asio::awaitable<bool> replay(tcp::socket& stream, const char* name,
                             const std::shared_ptr<Locked<OptionalText>>& slot) {
  // Copied under the lock, written after it is released.
  OptionalText text = slot->get();
  if (!text) co_return true;
  co_return (co_await write_sse_event(stream, name, std::move(*text))).ok();
}

// Writes every event of the bus until a write fails or the bus closes.
asio::awaitable<void> forward_events(tcp::socket& stream, EventBus::Receiver& receiver) {
  for (;;) {
    auto next = co_await receiver.recv();
    switch (next.status) {
      case async::BroadcastStatus::item:
        if (!(co_await write_sse_event(stream, next.item->name, std::move(next.item->data))).ok())
          co_return;
        break;
      case async::BroadcastStatus::lagged:
        // The missed events are gone; go on with the oldest one still kept.
        break;
      case async::BroadcastStatus::closed:
      case async::BroadcastStatus::empty:
        co_return;
    }
  }
}

// Ends when the client closes its end or its connection fails. The client has nothing more to
// say; whatever it sends is dropped.
asio::awaitable<void> client_gone(tcp::socket& stream) {
  std::array<char, 256> dropped{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(dropped), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

asio::awaitable<void> forward_until_gone(tcp::socket& stream, EventBus::Receiver& receiver) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (forward_events(stream, receiver) || client_gone(stream));
}

}  // namespace

asio::awaitable<void> serve_stream(tcp::socket& stream, const SharedState& state) {
  if (!(co_await write_all(stream, REPLY_STREAM_HEAD)).ok()) co_return;
  auto receiver = state.events.subscribe();
  StreamClient counted;

  if (!co_await replay(stream, "info", state.last_info)) co_return;
  if (!co_await replay(stream, "devices", state.last_devices)) co_return;
  {
    // Held until the replayed "meta" is written, so a newer "meta" is published after it.
    auto meta = co_await state.last_meta->lock();
    if (*meta && !(co_await write_sse_event(stream, "meta", **meta)).ok()) co_return;
  }
  if (!co_await replay(stream, "status", state.last_status)) co_return;

  // The bus may stay quiet for long; the client's close is noticed when it happens, so its
  // places come back at once rather than at the next event. The two halves share the socket (one
  // reads, one writes) and race on a strand, as a caller may run connections on several threads.
  co_await asio::co_spawn(asio::make_strand(stream.get_executor()),
                          forward_until_gone(stream, receiver), asio::use_awaitable);
}

}  // namespace tarvellon::ui_routes
