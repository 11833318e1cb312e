/*
 * Builds the logged-in link and its senders on top of write_wire_frame and read_wire_frame.
 * send_login writes the login and then the greeting, and returns a ServerLink whose writer starts
 * at our_seq 1. recv_frame filters keepalive traffic before the session sees a frame. The small
 * senders each build one wire body and write it whole. The tracked senders also draw an our_seq
 * from the writer and return the message's our_pointer.
 */
#include "phone_link/server_link.hpp"

#include <utility>
#include <variant>

#include "host/log.hpp"
#include "wire/messages.hpp"

namespace tarvellon {

SharedLinkWriter share_link_writer(LinkWriter writer) {
  return std::make_shared<async::AsyncLocked<LinkWriter>>(std::move(writer));
}

asio::awaitable<Result<ServerLink>> send_login(std::unique_ptr<FrameReader> reader,
                                               std::unique_ptr<FrameWriter> writer,
                                               std::string_view product_name,
                                               std::string_view client_name) {
  const wire::Bytes login = wire::build_login(product_name, client_name);
  // The login must go first; if its write fails, the greeting is never sent and the reader and
  // writer are dropped with the error.
  if (auto st = co_await write_wire_frame(*writer, login); !st) co_return std::move(st).error();
  const wire::Bytes greeting = wire::build_greeting();
  if (auto st = co_await write_wire_frame(*writer, greeting); !st) co_return std::move(st).error();
  log_str(GREETING_LOG_TEXT);
  co_return ServerLink{std::string(), std::move(reader),
                       LinkWriter{std::move(writer), wire::SeqCounter(1)}};
}

asio::awaitable<Result<wire::WireFrame>> recv_frame(ServerLink& link) {
  for (;;) {
    auto frame = co_await read_wire_frame(*link.reader);
    if (!frame) co_return frame;
    // Only control frames have a message kind; every other frame variant gets nullopt and is
    // returned unchanged.
    const auto* control = std::get_if<wire::ControlFrame>(&*frame);
    const auto kind = control ? wire::message_kind(control->body) : std::nullopt;
    if (kind == wire::MSG_HEARTBEAT) continue;
    if (kind == wire::MSG_PING) {
      // If the pong cannot be written, the receive ends with that write error instead of
      // delivering anything further.
      if (auto st = co_await send_pong(link.writer, control->body); !st)
        co_return std::move(st).error();
      continue;
    }
    co_return frame;
  }
}

namespace {

asio::awaitable<Result<std::uint64_t>> send_built(LinkWriter& writer,
                                                  const wire::TrackedMessage& msg) {
  // The builder computed our_pointer beforehand; it is handed back only after the whole body has
  // been written.
  if (auto st = co_await write_wire_frame(*writer.half, msg.body); !st)
    co_return std::move(st).error();
  co_return msg.our_pointer;
}

}  // namespace

asio::awaitable<Status> send_offer_request(LinkWriter& writer) {
  // An offer request carries token 0.
  const wire::Bytes body = wire::build_token_message(wire::MSG_OFFER_REQUEST, 0);
  co_return co_await write_wire_frame(*writer.half, body);
}

asio::awaitable<Status> send_claim(LinkWriter& writer, std::uint32_t token) {
  const wire::Bytes body = wire::build_token_message(wire::MSG_CLAIM, token);
  co_return co_await write_wire_frame(*writer.half, body);
}

asio::awaitable<Status> send_pong(LinkWriter& writer, std::span<const std::uint8_t> ping_body) {
  const wire::Bytes body = wire::build_pong(ping_body);
  co_return co_await write_wire_frame(*writer.half, body);
}

asio::awaitable<Result<std::uint64_t>> send_control_transfer(
    LinkWriter& writer, const std::array<std::uint8_t, 8>& setup,
    std::span<const std::uint8_t> out_data, std::uint32_t token) {
  // writer.next_seq goes to the builder before any write happens, which is why a failed write
  // still uses up the number.
  co_return co_await send_built(
      writer, wire::build_control_transfer(writer.next_seq, setup, out_data, token));
}

asio::awaitable<Result<std::uint64_t>> send_out_transfer(LinkWriter& writer, std::uint8_t endpoint,
                                                         std::span<const std::uint8_t> data,
                                                         std::uint32_t token) {
  co_return co_await send_built(writer,
                                wire::build_out_transfer(writer.next_seq, endpoint, data, token));
}

asio::awaitable<Result<std::uint64_t>> send_in_transfer(LinkWriter& writer, std::uint8_t endpoint,
                                                        std::uint32_t length, std::uint32_t token) {
  co_return co_await send_built(writer,
                                wire::build_in_transfer(writer.next_seq, endpoint, length, token));
}

}  // namespace tarvellon
