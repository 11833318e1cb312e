// "/stream": the server-sent event stream that carries the event bus to the page.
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

}  // namespace tarvellon::ui_routes
