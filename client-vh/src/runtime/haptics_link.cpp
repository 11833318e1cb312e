/*
 * Holds the shared helpers behind HapticsLink: a pause on a timer, one injection followed by a
 * bounded wait for the controller's completion, and publishing levels as a UI event.
 * inject_and_wait folds the injector's send and wait into one InjectOutcome, so callers branch on
 * a single kind.
 */
#include "runtime/haptics_link.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace tarvellon {

asio::awaitable<void> steady_sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<InjectOutcome> inject_and_wait(TransferInjector& injector, const GipRumble& packet,
                                               std::chrono::milliseconds wait) {
  std::vector<std::uint8_t> data(packet.begin(), packet.end());
  Result<std::uint32_t> sent = co_await injector.inject_out_transfer(std::move(data));
  InjectOutcome out;
  if (!sent) {
    out.kind = InjectOutcome::Kind::failed;
    out.error = sent.error().text();
    co_return out;
  }
  // This is reached only after a successful send, because the our_seq it waits on comes from that
  // send.
  std::optional<std::int32_t> status = co_await injector.wait_completion(*sent, wait);
  if (!status) {
    out.kind = InjectOutcome::Kind::no_completion;
  } else {
    out.kind = InjectOutcome::Kind::completed;
    out.status = *status;
  }
  co_return out;
}

void publish_haptic(const EventBus::Sender& events, const MotorLevels& levels) {
  UiEvent event{"haptic", haptic_event_json(levels)};
  events.send(std::move(event));
}

}  // namespace tarvellon
