#include "runtime/usbip_reader.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/socket_io.hpp"
#include "protocol/usbip_header.hpp"
#include "protocol/wire_error.hpp"
#include "wire/frame.hpp"
#include "wire/messages.hpp"

namespace tarvellon {
namespace {

Error wire_failure(const protocol::WireError& e) {
  return Error(protocol::wire_error_text(e));
}

// The largest submit the reader lets through must still fit one frame to the phone, whichever
// message carries it (a control transfer adds the 8-byte setup, a transfer its 13-byte head).
static_assert(wire::MESSAGE_HEADER_LEN + 8 + wire::TRANSFER_HEAD_LEN +
                  static_cast<std::size_t>(protocol::MAX_SUBMIT_LENGTH) <=
              wire::MAX_BODY);

// Reads and drops `n` bytes of OUT data in small pieces, so that a refused submit leaves the
// stream at the next header without its data ever being held whole.
asio::awaitable<Status> skip_out_data(BufferedReceiver& received, asio::ip::tcp::socket& conn,
                                      std::size_t n) {
  std::vector<std::uint8_t> scratch(std::min<std::size_t>(n, 64 * 1024));
  while (n > 0) {
    const std::size_t piece = std::min(n, scratch.size());
    const IoOutcome got = co_await received.read_exact(conn, asio::buffer(scratch.data(), piece));
    if (got.ec == asio::error::eof) co_return Error(std::string(wire::EARLY_EOF_TEXT));
    if (got.ec) co_return Error(got.ec.message());
    n -= piece;
  }
  co_return Status{};
}

// Answers a submit that is not sent to the phone with an error status and no data.
asio::awaitable<Status> refuse_submit(const SharedUsbipWriter& writer, std::uint32_t seqnum,
                                      std::int32_t status) {
  const auto reply = protocol::encode_usbip_header(protocol::make_ret_submit(seqnum, status, 0));
  co_return co_await write_to_driver(writer, reply);
}

}  // namespace

asio::awaitable<Status> usbip_reader_task(std::shared_ptr<asio::ip::tcp::socket> conn,
                                          SharedUsbipWriter usbip_writer,
                                          SharedLinkWriter link_writer,
                                          SharedPendingTransfers pending, SharedAnnounceSlot slot,
                                          std::uint32_t token) {
  std::array<std::uint8_t, protocol::USBIP_HEADER_SIZE> head{};
  // Reused for every OUT submit; it only grows to the largest OUT transfer seen.
  std::vector<std::uint8_t> out_data;
  BufferedReceiver received;
  for (;;) {
    if (const IoOutcome got = co_await received.read_exact(*conn, asio::buffer(head)); got.ec) {
      co_return Status{};  // the driver let go (or the connection broke): no error
    }
    auto decoded = protocol::decode_usbip_command(head);
    if (!decoded) co_return wire_failure(decoded.error());
    const protocol::UsbipHeader& cmd = *decoded;

    if (std::holds_alternative<protocol::CmdUnlink>(cmd.body)) {
      // The unlinked transfer stays pending; its RET_SUBMIT still follows when the phone answers.
      const auto reply = protocol::encode_usbip_header(protocol::make_ret_unlink(cmd.seqnum));
      if (auto st = co_await write_to_driver(usbip_writer, reply); !st) co_return st;
      continue;
    }

    const auto& submit = std::get<protocol::CmdSubmit>(cmd.body);
    const bool is_out = cmd.direction == protocol::USBIP_DIR_OUT;
    const std::size_t out_len = protocol::submit_out_length(cmd.direction, submit);
    if (protocol::submit_too_long(submit)) {
      // Larger than anything this device moves: never buffered whole, never sent to the phone.
      if (auto st = co_await skip_out_data(received, *conn, out_len); !st) co_return st;
      if (auto st = co_await refuse_submit(usbip_writer, cmd.seqnum, protocol::STATUS_EINVAL); !st)
        co_return st;
      continue;
    }
    out_data.resize(out_len);
    if (out_len > 0) {
      const IoOutcome got = co_await received.read_exact(*conn, asio::buffer(out_data));
      if (got.ec == asio::error::eof) co_return Error(std::string(wire::EARLY_EOF_TEXT));
      if (got.ec) co_return Error(got.ec.message());
    }
    const std::span<const std::uint8_t> data(out_data.data(), out_len);
    const auto endpoint = static_cast<std::uint8_t>(cmd.ep & 0xFF);

    auto table = co_await pending->lock();
    if (protocol::pending_full(*table)) {
      // Refused before it reaches the phone, so a flood of unanswered submits cannot grow the
      // table. The table's lock is let go before the driver is answered.
      { const auto released = std::move(table); }
      if (auto st = co_await refuse_submit(usbip_writer, cmd.seqnum, protocol::STATUS_ENOMEM); !st)
        co_return st;
      continue;
    }
    std::uint64_t our_pointer = 0;
    {
      auto link = co_await link_writer->lock();
      Result<std::uint64_t> sent = Error("");
      if (cmd.ep != 0 && !is_out) {
        const std::uint32_t length =
            static_cast<std::uint32_t>(std::max<std::int32_t>(0, submit.transfer_buffer_length));
        sent = co_await send_in_transfer(*link, endpoint, length, token);
      } else if (cmd.ep != 0) {
        sent = co_await send_out_transfer(*link, endpoint, data, token);
      } else {
        sent = co_await send_control_transfer(*link, submit.setup, data, token);
      }
      if (!sent) co_return std::move(sent).error();
      our_pointer = *sent;
      if (cmd.ep == 0 && submit.setup == SET_CONFIGURATION_1) {
        const std::uint32_t seq = wire::seq_of_pointer(our_pointer);
        slot->with([seq](AnnounceSlot& s) {
          s.armed = true;
          s.our_seq = seq;
        });
      }
    }
    const protocol::PendingTransfer entry{
        our_pointer, cmd.seqnum, wire::seq_of_pointer(our_pointer), cmd.direction,
        static_cast<std::uint32_t>(std::max<std::int32_t>(0, submit.transfer_buffer_length))};
    if (auto ins = protocol::pending_insert(*table, entry); !ins) {
      co_return Error("correlación: " + protocol::correlation_error_debug(ins.error()));
    }
  }
}

}  // namespace tarvellon
