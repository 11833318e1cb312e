/*
 * Sends the program's own transfers to the controller and follows their completions.
 * inject_out_transfer and announce_task lock the pending-transfer table first and then the link
 * writer. They hold both across the send and the insert, so each transfer is registered before
 * another sender can take the link. wait_completion then scans the session broadcast for the
 * returned our_seq. announce_task waits until the announce slot matches a completion, then runs
 * ANNOUNCE_SEQUENCE one step at a time. AttachmentInjector and LinkMessageSink wrap these calls
 * for HapticsLink.
 */
#include "runtime/injection.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "host/log.hpp"
#include "protocol/pending_transfers.hpp"
#include "protocol/usbip_header.hpp"
#include "wire/header.hpp"

namespace tarvellon {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  // A value that is not valid UTF-8 counts as unset, so it can never switch the feature on.
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

bool announce_kick_enabled() {
  std::optional<std::string> value = env_text("TARVELLON_ANNOUNCE_KICK");
  // The second variable is read only when the first is unset or not valid UTF-8. A set first
  // variable decides alone, so "0" there gives false even if the second is "1".
  if (!value) value = env_text("ZP_ANNOUNCE_KICK");
  return value && *value == "1";
}

asio::awaitable<Result<std::uint32_t>> inject_out_transfer(const SharedPendingTransfers& pending,
                                                           const SharedLinkWriter& link_writer,
                                                           std::span<const std::uint8_t> data,
                                                           std::uint32_t token) {
  // These locks are taken in the same order, table then link writer, as in announce_task.
  auto table = co_await pending->lock();
  auto link = co_await link_writer->lock();
  Result<std::uint64_t> sent = co_await send_out_transfer(*link, 0x01, data, token);
  if (!sent) co_return std::move(sent).error();
  // This our_seq is the key that wait_completion later matches notices against.
  const std::uint32_t our_seq = wire::seq_of_pointer(*sent);
  const protocol::PendingTransfer entry{*sent, protocol::next_injected_seqnum(), our_seq,
                                        protocol::USBIP_DIR_OUT};
  if (auto ins = protocol::pending_insert(*table, entry); !ins) {
    co_return Error("correlación (háptica): " + protocol::correlation_error_debug(ins.error()));
  }
  co_return our_seq;
}

asio::awaitable<std::optional<std::int32_t>> wait_completion(SessionBroadcast::Receiver& notices,
                                                             std::uint32_t our_seq,
                                                             std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers the whole call, so notices skipped for other transfers do not restart the
  // timeout.
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  for (;;) {
    // Whatever is already queued is taken before the deadline is looked at.
    auto ready = notices.try_recv();
    if (ready.status == async::BroadcastStatus::empty) {
      // Races the next notice against the deadline; index 1 means the timer fired first.
      auto first = co_await (notices.recv() || deadline.async_wait(asio::use_awaitable));
      if (first.index() == 1) co_return std::nullopt;
      ready = std::get<0>(std::move(first));
    }
    switch (ready.status) {
      case async::BroadcastStatus::closed:
        co_return std::nullopt;
      case async::BroadcastStatus::item:
        // A notice for another transfer falls through and the loop goes on with the same deadline.
        if (ready.item->our_seq == our_seq) co_return ready.item->status;
        break;
      default:
        break;  // lagged: go on with what is still kept
    }
  }
}

asio::awaitable<Status> announce_task(SessionBroadcast::Receiver notices, SharedAnnounceSlot slot,
                                      SharedLinkWriter link_writer, SharedPendingTransfers pending,
                                      std::uint32_t token, std::chrono::milliseconds step_timeout) {
  std::int32_t trigger_status = 0;
  for (;;) {
    auto got = co_await notices.recv();
    // If the broadcast closes before the trigger arrives, the task ends with success and sends no
    // step.
    if (got.status == async::BroadcastStatus::closed) co_return Status{};
    if (got.status != async::BroadcastStatus::item) continue;
    // Only the completion whose our_seq the slot holds starts the sequence; every other notice is
    // ignored.
    if (announce_slot_matches(slot, got.item->our_seq)) {
      trigger_status = got.item->status;
      break;
    }
  }
  app_log("puente: SET_CONFIGURATION del driver completado (status " +
          std::to_string(trigger_status) + "); arranca la secuencia de anuncio");
  for (const AnnounceStep& step : ANNOUNCE_SEQUENCE) {
    std::uint32_t our_seq = 0;
    {
      // The locks live only in this block, so they are released before the wait below and other
      // senders can use the link while this step is outstanding.
      auto table = co_await pending->lock();
      auto link = co_await link_writer->lock();
      const std::span<const std::uint8_t> no_data;
      Result<std::uint64_t> sent =
          co_await send_control_transfer(*link, step.setup, no_data, token);
      if (!sent) co_return std::move(sent).error();
      our_seq = wire::seq_of_pointer(*sent);
      // Bit 7 of the request type picks the direction. The two GET_DESCRIPTOR steps (0x80)
      // register as 1, and the SET steps register as 0.
      const std::uint32_t direction = (step.setup[0] & 0x80) != 0 ? 1u : 0u;
      const protocol::PendingTransfer entry{*sent, protocol::next_injected_seqnum(), our_seq,
                                            direction};
      if (auto ins = protocol::pending_insert(*table, entry); !ins) {
        co_return Error("correlación (inyectada): " +
                        protocol::correlation_error_debug(ins.error()));
      }
    }
    std::optional<std::int32_t> status = co_await wait_completion(notices, our_seq, step_timeout);
    // A step without a completion ends the sequence with success rather than an error, and the
    // remaining steps are not sent.
    if (!status) {
      app_log("puente: " + std::string(step.name) +
              " inyectado → sin completion en 5 s; se abandona la secuencia");
      co_return Status{};
    }
    app_log("puente: " + std::string(step.name) + " inyectado → status " + std::to_string(*status));
  }
  co_return Status{};
}

asio::awaitable<Result<std::uint32_t>> AttachmentInjector::inject_out_transfer(
    std::vector<std::uint8_t> data) {
  // The free function's span views `data`, which stays alive in this coroutine frame until the
  // awaited call returns.
  co_return co_await tarvellon::inject_out_transfer(pending_, link_writer_, data, token_);
}

asio::awaitable<std::optional<std::int32_t>> AttachmentInjector::wait_completion(
    std::uint32_t our_seq, std::chrono::milliseconds timeout) {
  co_return co_await tarvellon::wait_completion(notices_, our_seq, timeout);
}

asio::awaitable<Status> LinkMessageSink::write_message(std::vector<std::uint8_t> body) {
  auto link = co_await link_writer_->lock();
  // Only the link writer is locked here, because nothing is registered in the pending table for a
  // server message.
  co_return co_await write_wire_frame(*link->half, body);
}

}  // namespace tarvellon
