#include "runtime/server_reader.hpp"

#include <asio/this_coro.hpp>
#include <string>
#include <utility>
#include <variant>

#include "device/records.hpp"
#include "gip/pad_state.hpp"
#include "host/log.hpp"
#include "host/publish.hpp"
#include "protocol/usbip_header.hpp"
#include "runtime/attached_device.hpp"
#include "runtime/offers.hpp"
#include "runtime/queue_overflow.hpp"
#include "runtime/usbip_writer.hpp"
#include "wire/header.hpp"

namespace tarvellon {

std::int32_t completion_status(const protocol::PendingTransfer& entry,
                               const wire::TransferCompletion& c) {
  // The driver's buffer holds `length` bytes: more would be read past it, so a phone that sends
  // more is answered as the babbling device it stands for rather than cut to size, which would
  // hand the driver a report that looks whole but is not.
  if (c.status >= 0 && entry.direction == protocol::USBIP_DIR_IN && c.data.size() > entry.length)
    return BABBLE_STATUS;
  return c.status;
}

wire::Bytes build_completion_reply(const protocol::PendingTransfer& entry,
                                   const wire::TransferCompletion& c) {
  const bool is_in = entry.direction == protocol::USBIP_DIR_IN;
  const std::int32_t phone_status = completion_status(entry, c);
  std::size_t data_len = 0;
  std::int32_t actual = 0;
  if (phone_status >= 0) {
    if (is_in) {
      data_len = c.data.size();
      actual = static_cast<std::int32_t>(data_len);
    } else if (c.kind == wire::MSG_TRANSFER_RESULT) {
      actual = static_cast<std::int32_t>(c.count);
    }
  }
  const std::int32_t status = phone_status < 0 ? phone_status : 0;
  wire::Bytes out(protocol::USBIP_HEADER_SIZE + data_len);
  protocol::write_usbip_header(protocol::make_ret_submit(entry.seqnum, status, actual),
                               std::span<std::uint8_t, protocol::USBIP_HEADER_SIZE>(
                                   out.data(), protocol::USBIP_HEADER_SIZE));
  if (data_len > 0) {
    std::copy(c.data.begin(), c.data.end(),
              out.begin() + static_cast<std::ptrdiff_t>(protocol::USBIP_HEADER_SIZE));
  }
  return out;
}

std::optional<HapticRequest> haptic_request_of(wire::ByteView body) {
  auto v = wire::decode_vibration_request(body);
  if (!v) return std::nullopt;
  HapticRequest r;
  r.token = v->token;
  r.id = v->id;
  r.levels = v->levels;
  r.on_ms = v->on_ms;
  r.off_ms = v->off_ms;
  r.mask = v->mask;
  r.repeat = v->repeat;
  r.mode = v->mode;
  return r;
}

namespace {

bool is_cancelled(const asio::cancellation_state& s) {
  return s.cancelled() != asio::cancellation_type::none;
}

// The RET_SUBMIT a completion owes the driver, with what the input-error count needs of it.
struct DriverReply {
  wire::Bytes bytes;
  bool is_in = false;
  std::int32_t status = 0;
};

// An input report's arrival, noted for the input latency (the phone's timing of it follows).
void note_input_arrival(const ServerReaderInputs& in, std::uint64_t our_pointer) {
  in.latency->with([&](LatencyState& s) { note_in_completion(s, our_pointer); });
}

// An input report the driver already has: while the page is shown, the controller drawn there
// moves. Done after the driver's write, so that the page's share of a report never delays it.
void show_input_report(const ServerReaderInputs& in, gip::PadState& pad, wire::ByteView report) {
  if (gip::update_pad_state(pad, report) && PAGE_VISIBLE.load()) {
    publish_pad(in.state.events, gip::pad_view_json(pad));
  }
}

// The phone's answer to the pending transfer `entry`, up to the reply the driver gets: the
// program's own transfers, and the one the announce slot waits for, are announced on the
// session broadcast; an input report's arrival is noted. Nothing for the program's own
// transfers, which the driver never sent. Never fails.
std::optional<DriverReply> on_completion(const ServerReaderInputs& in,
                                         const protocol::PendingTransfer& entry,
                                         const wire::TransferCompletion& completion) {
  const std::uint32_t our_seq = wire::seq_of_pointer(completion.our_pointer);
  if (entry.seqnum >= protocol::INJECTED_SEQNUM_BASE) {
    in.notices.send(CompletionNotice{our_seq, completion.status});
    return std::nullopt;
  }
  const std::int32_t status = completion_status(entry, completion);
  if (announce_slot_matches(in.slot, our_seq)) {
    in.notices.send(CompletionNotice{our_seq, status});
  }
  const bool is_in = entry.direction == protocol::USBIP_DIR_IN;
  if (is_in && status >= 0) note_input_arrival(in, completion.our_pointer);
  return DriverReply{build_completion_reply(entry, completion), is_in, status};
}

// Whether the controller is given up once the driver has `reply` (logged). Never fails.
bool gives_up_on_input(InputErrorCounter& input_errors, const DriverReply& reply) {
  if (!input_errors.note(reply.is_in, reply.status)) return false;
  app_log("servidor: " + std::to_string(input_errors.count()) +
          " entradas seguidas con error (status " + std::to_string(reply.status) +
          "); el mando parece dormido o ausente. Soltando para reconectar.");
  return true;
}

}  // namespace

asio::awaitable<Status> server_reader_task(ServerReaderInputs in) {
  gip::PadState pad;
  InputErrorCounter input_errors;
  // Declared before the loop so that whatever ends the task, the drops still unreported are
  // summarised when it goes.
  QueueOverflowLog vibration_drops("peticiones de vibración", HAPTIC_REQUEST_QUEUE_CAP, app_log);
  QueueOverflowLog action_drops("peticiones de acción", ACTION_QUEUE_CAP, app_log);
  struct FlushPeerLog {
    ~FlushPeerLog() { flush_peer_log(); }
  } flush_on_end;
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  FrameStream frames(*in.reader);
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) {
      // Torn down by the attachment: nothing to report.
      if (is_cancelled(cancel_state)) co_return Status{};
      app_log("servidor: " + frame.error().text());
      co_return Status{};
    }
    if (auto* record = std::get_if<wire::RecordFrame>(&*frame)) {
      if (record->tag == device::DEVICE_RECORD_LEN) {
        if (auto parsed = device::parse_device_record(record->body)) {
          update_device_offer(in.state, *parsed);
        }
      }
      continue;
    }
    const wire::Bytes& body = std::get<wire::ControlFrame>(*frame).body;
    if (body.empty()) continue;
    switch (body[0]) {
      case wire::MSG_PING: {
        auto link = co_await in.link_writer->lock();
        if (auto st = co_await send_pong(*link, body); !st) co_return st;
        break;
      }
      case wire::MSG_TRANSFER_DATA:
      case wire::MSG_TRANSFER_RESULT: {
        // The waits (the table's lock, the write) stay in this loop: a coroutine of its own
        // would cost every input report a frame allocation.
        auto completion = wire::decode_transfer_completion(body);
        if (!completion) break;
        std::optional<protocol::PendingTransfer> entry;
        {
          auto table = co_await in.pending->lock();
          entry = protocol::pending_take(*table, wire::seq_of_pointer(completion->our_pointer),
                                         completion->our_pointer);
        }
        if (!entry) break;
        const auto reply = on_completion(in, *entry, *completion);
        if (!reply) break;
        if (auto st = co_await write_to_driver(in.usbip_writer, reply->bytes); !st) co_return st;
        if (reply->is_in && reply->status >= 0) show_input_report(in, pad, completion->data);
        if (gives_up_on_input(input_errors, *reply)) co_return Status{};
        break;
      }
      case wire::MSG_VIBRATION_REQUEST: {
        if (auto request = haptic_request_of(body)) {
          vibration_drops.note(in.haptic_requests.try_send(*request));
        } else {
          peer_log("0x41 malformado", "0x41 malformado del servidor: se ignora");
        }
        break;
      }
      case wire::MSG_CLOCK_REPLY: {
        if (auto reply = wire::decode_clock_reply(body)) {
          in.latency->with([&](LatencyState& s) {
            update_clock_offset(s.clock, reply->probe_us, reply->server_us);
          });
        }
        break;
      }
      case wire::MSG_TRANSFER_TIMING: {
        if (auto timing = wire::decode_transfer_timing(body)) {
          in.latency->with([&](LatencyState& s) {
            record_input_latency(s, timing->our_pointer, timing->server_us);
          });
        }
        break;
      }
      case wire::MSG_ACTION_REQUEST: {
        if (auto request = device::parse_action_request(body)) {
          ActionCommand command{
              ActionCommand::FromServer{std::move(request->text), request->request_tag}};
          action_drops.note(try_send_action(*in.state.command_tx, std::move(command)));
        }
        break;
      }
      default:
        break;  // heartbeats and anything unknown
    }
  }
}

}  // namespace tarvellon
