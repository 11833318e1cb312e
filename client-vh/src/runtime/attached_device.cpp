/*
 * Runs one attachment and keeps the per-attachment sender slots the interface server uses to reach
 * it. run_attached_device wraps the driver socket, builds the shared pending-transfer table,
 * session broadcast and announce slot, then spawns the vibration, action, latency and optional
 * announce tasks unwatched, and the two relay readers, whose ends arrive on one channel. It waits
 * for the first reader end or a reconnect request. It then empties the slots, cancels the other
 * tasks, sends a stop-all rumble while the link still stands, cancels the readers, drains their
 * ends and closes the socket. The send helpers copy the sender out of its slot before sending.
 */
#include "runtime/attached_device.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "host/panic.hpp"
#include "host/runtime.hpp"
#include "runtime/actions.hpp"
#include "runtime/gip_rumble.hpp"
#include "runtime/haptics.hpp"
#include "runtime/injection.hpp"
#include "runtime/latency.hpp"
#include "runtime/relay_records.hpp"
#include "runtime/server_reader.hpp"
#include "runtime/usbip_reader.hpp"
#include "runtime/usbip_writer.hpp"

namespace tarvellon {

const char* attach_end_name(AttachEnd end) {
  switch (end) {
    case AttachEnd::Driver:
      return "Driver";
    case AttachEnd::Server:
      return "Server";
    case AttachEnd::Switch:
      return "Switch";
  }
  // Reached only for a value outside the three enumerators, which the switch does not cover.
  return "?";
}

std::string attach_result_debug(const Result<AttachEnd>& result) {
  if (result.ok()) return std::string("Ok(") + attach_end_name(*result) + ")";
  return "Err(" + result.error().text() + ")";
}

void set_haptic_sender(HapticSlot& slot, std::optional<async::Channel<HapticCommand>::Sender> tx) {
  slot.set(std::move(tx));
}

void set_action_sender(ActionSlot& slot, std::optional<async::Channel<ActionCommand>::Sender> tx) {
  slot.set(std::move(tx));
}

bool send_action(ActionSlot& slot, ActionCommand command) {
  // Both closed and full give false; only a queued command counts as sent.
  return try_send_action(slot, std::move(command)) == async::SendOutcome::queued;
}

async::SendOutcome try_send_action(ActionSlot& slot, ActionCommand command) {
  // Sent outside the slot's lock.
  std::optional<async::Channel<ActionCommand>::Sender> tx = slot.get();
  // An empty slot, because no attachment runs or one has ended and cleared it, reports closed, the
  // same as a channel whose receiver is gone.
  if (!tx) return async::SendOutcome::closed;
  return tx->try_send(std::move(command));
}

namespace {

// Low four bits set, so the stop addresses every motor whose level is passed with it.
constexpr std::uint8_t ALL_MOTORS_MASK = 0x0F;
// Longest wait for the stop rumble during teardown before the readers are cancelled anyway.
constexpr std::chrono::milliseconds STOP_RUMBLE_BOUND{500};

using namespace asio::experimental::awaitable_operators;

// A started task's stop switch. It stays alive until the task has completed, so emitting it is
// always safe (all of an attachment's tasks run on the session's strand).
struct TaskStop {
  // Emitted with terminal cancellation to end the task bound to this signal's slot.
  asio::cancellation_signal signal;
};
using SharedTaskStop = std::shared_ptr<TaskStop>;

enum class Reader { usbip, server };

struct ReaderEnd {
  Reader which = Reader::usbip;
  std::optional<Error> error;  // nothing: ended without error
};

// Spawns the task with a completion handler that captures `stop`, which keeps the signal alive
// until completion; the handler discards both the exception and any result. Void and non-void
// tasks need different handler signatures.
template <class T>
SharedTaskStop start_unwatched(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto stop = std::make_shared<TaskStop>();
  auto slot = stop->signal.slot();
  if constexpr (std::is_void_v<T>) {
    spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, [stop](std::exception_ptr) {}));
  } else {
    spawn(ex, std::move(task),
          asio::bind_cancellation_slot(slot, [stop](std::exception_ptr, T) {}));
  }
  return stop;
}

// Like start_unwatched, but the completion becomes one ReaderEnd on `ends`: an escaped exception
// becomes an error carrying its description, a failed Status carries its own error, and success
// leaves the error empty.
SharedTaskStop start_reader(const asio::any_io_executor& ex, asio::awaitable<Status> task,
                            Reader which, async::Channel<ReaderEnd>::Sender ends) {
  auto stop = std::make_shared<TaskStop>();
  auto slot = stop->signal.slot();
  spawn(ex, std::move(task),
        asio::bind_cancellation_slot(slot, [stop, which, ends](std::exception_ptr failure,
                                                               Status result) {
          ReaderEnd end{which, std::nullopt};
          if (failure) {
            end.error = Error("la tarea terminó de forma anómala: " + describe_exception(failure));
          } else if (!result) {
            end.error = std::move(result).error();
          }
          ends.send(std::move(end));
        }));
  return stop;
}

// An error always wins; otherwise the reader that ended decides: usbip gives Driver, server gives
// Server.
Result<AttachEnd> outcome_of(const ReaderEnd& end) {
  if (end.error) return *end.error;
  return end.which == Reader::usbip ? AttachEnd::Driver : AttachEnd::Server;
}

}  // namespace

asio::awaitable<Result<AttachEnd>> run_attached_device(asio::ip::tcp::socket conn,
                                                       std::unique_ptr<FrameReader> link_reader,
                                                       SharedLinkWriter link_writer,
                                                       std::uint32_t token, std::uint32_t seq,
                                                       SharedState state) {
  // The executor on which every task of the attachment and the teardown timer run.
  const auto ex = co_await asio::this_coro::executor;

  // 1-4: the USB/IP halves, the table, the session broadcast, the announce slot.
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(conn));
  // The socket is shared by this write half and the USB/IP reader.
  auto usbip_writer = std::make_shared<async::AsyncLocked<UsbipWriteHalf>>(UsbipWriteHalf{socket});
  auto pending = std::make_shared<async::AsyncLocked<protocol::PendingTransfers>>();
  // The receiver made with the broadcast is dropped at once; each consumer subscribes its own.
  auto [notices, first_notice_rx] = SessionBroadcast::make(SESSION_BROADCAST_CAPACITY);
  { auto dropped = std::move(first_notice_rx); }
  auto slot = std::make_shared<Locked<AnnounceSlot>>();

  std::vector<SharedTaskStop> others;

  if (announce_kick_enabled()) {
    others.push_back(
        start_unwatched(ex, announce_task(notices.subscribe(), slot, link_writer, pending, token)));
  }

  // Vibration: the page's commands and the server's requests.
  auto [haptic_tx, haptic_rx] = async::Channel<HapticCommand>::make();
  // Server requests are capped at HAPTIC_REQUEST_QUEUE_CAP; the page's haptic queue is made
  // without a cap.
  auto [request_tx, request_rx] = async::Channel<HapticRequest>::make(HAPTIC_REQUEST_QUEUE_CAP);
  // From here the interface server can reach this attachment's haptics task through the shared
  // state.
  set_haptic_sender(*state.haptic_tx, std::move(haptic_tx));
  {
    // Each task gets its own link, so each injector holds its own broadcast subscription.
    HapticsLink link;
    link.injector =
        std::make_shared<AttachmentInjector>(pending, link_writer, notices.subscribe(), token);
    link.server = std::make_shared<LinkMessageSink>(link_writer);
    others.push_back(start_unwatched(ex, haptics_task(std::move(haptic_rx), std::move(request_rx),
                                                      std::move(link), state, token)));
  }

  // Action records.
  auto [action_tx, action_rx] = async::Channel<ActionCommand>::make(ACTION_QUEUE_CAP);
  set_action_sender(*state.command_tx, std::move(action_tx));
  {
    HapticsLink link;
    link.injector =
        std::make_shared<AttachmentInjector>(pending, link_writer, notices.subscribe(), token);
    link.server = std::make_shared<LinkMessageSink>(link_writer);
    others.push_back(
        start_unwatched(ex, action_task(std::move(action_rx), std::move(link), state, token)));
  }

  // Latency.
  auto latency = std::make_shared<Locked<LatencyState>>();
  {
    auto sink = std::make_shared<LinkMessageSink>(link_writer);
    // The lambda owns the sink, which lives as long as the latency task keeps `send`.
    LinkSend send = [sink](wire::Bytes body) { return sink->write_message(std::move(body)); };
    others.push_back(start_unwatched(ex, latency_task(latency, std::move(send), state, token)));
  }

  // The relay's two readers.
  auto [ends_tx, ends_rx] = async::Channel<ReaderEnd>::make();
  // Reader stops are kept apart from `others` because the readers are cancelled only after the
  // stop rumble.
  std::vector<SharedTaskStop> readers;
  readers.push_back(
      start_reader(ex, usbip_reader_task(socket, usbip_writer, link_writer, pending, slot, token),
                   Reader::usbip, ends_tx));
  {
    ServerReaderInputs in{
        std::move(link_reader), slot,   notices, usbip_writer, link_writer, pending, state,
        std::move(request_tx),  latency};
    // After this block the local ends sender and `notices` are dropped, so only the readers'
    // completion handlers can still send ends, and ends_rx reports closed once they are gone.
    readers.push_back(start_reader(ex, server_reader_task(std::move(in)), Reader::server, ends_tx));
  }
  { auto dropped = std::move(ends_tx); }
  { auto dropped = std::move(notices); }  // the server reader holds the only sender now

  // The first of: a reader ends, or a reconnect is requested.
  auto first = co_await (ends_rx.recv() || wait_reconnect_request(seq));
  // Counts reader ends already received, so the drain below waits only for the rest.
  std::size_t ended = 0;
  // Stays Switch when the reconnect request wins the race.
  Result<AttachEnd> outcome = AttachEnd::Switch;
  // Index 0 is the reader channel; an empty optional there means it closed without any end, which
  // is reported as an error.
  if (first.index() == 0) {
    const std::optional<ReaderEnd>& end = std::get<0>(first);
    ++ended;
    outcome = end ? outcome_of(*end) : Result<AttachEnd>(Error("la tarea terminó sin resultado"));
  }

  // The interface server stops reaching this attachment before anything is torn down.
  set_haptic_sender(*state.haptic_tx, std::nullopt);
  set_action_sender(*state.command_tx, std::nullopt);

  // The other tasks are cancelled first; the readers keep running so the link they serve is still
  // read while the stop rumble below is injected.
  for (auto& stop : others) stop->signal.emit(asio::cancellation_type::terminal);
  // A motor left on would keep running after we let go of the pad: while the link still stands
  // (the driver let go, or a switch was asked for), every motor gets a stop. Its completion is
  // not awaited, and a link that does not take it within the bound is left to the session.
  if (outcome.ok() && (*outcome == AttachEnd::Driver || *outcome == AttachEnd::Switch)) {
    // All four levels are zero and the mask covers every motor.
    const GipRumble stop_all = build_gip_rumble(0, ALL_MOTORS_MASK, MotorLevels{0, 0, 0, 0});
    asio::steady_timer bound(ex, STOP_RUMBLE_BOUND);
    auto send_stop = inject_out_transfer(pending, link_writer, stop_all, token);
    // as_tuple makes the timer report its error as a value instead of throwing; the || operator
    // cancels whichever of the two is still pending.
    auto wait_bound = bound.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(send_stop) || std::move(wait_bound));
  }
  // Readers are cancelled only now, after the stop rumble has completed or timed out.
  for (auto& stop : readers) stop->signal.emit(asio::cancellation_type::terminal);

  // Waits for every remaining reader's end, so no reader still uses the socket when it is closed;
  // a closed channel ends the wait early.
  while (ended < readers.size()) {
    std::optional<ReaderEnd> end = co_await ends_rx.recv();
    if (!end) break;
    ++ended;
  }
  // Shutdown and close errors are ignored, since the driver side may already have closed the
  // connection.
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  // Only the first event decides the result; reader ends drained during teardown are discarded.
  co_return outcome;
}

}  // namespace tarvellon
