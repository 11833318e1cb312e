// The logged-in connection to the phone server: the login with its greeting, the pre-session
// receive that answers keepalive traffic, the session's small senders and the tracked messages
// (transfers). The attachment's own reports and replies are built by the runtime modules that
// own them and written whole under the same lock.
//
// Before an attachment the session alone owns the ServerLink and uses its halves directly.
// During an attachment the LinkWriter sits behind one asynchronous lock (SharedLinkWriter) and
// every sender is called with that lock held for the whole message, so messages never
// interleave and next_seq moves only under the lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/async/async_mutex.hpp"
#include "phone_link/frame_io.hpp"
#include "wire/frame.hpp"
#include "wire/header.hpp"

namespace tarvellon {

inline constexpr std::string_view PRODUCT_NAME = "Tarvellon";
inline constexpr std::string_view GREETING_LOG_TEXT =
    "extensión ZP: saludo 0x40 enviado tras el login (v1, hápticas + latencia)";

// The write half of the link and the our_seq of its next tracked message (1 after login, never 0).
struct LinkWriter {
  std::unique_ptr<FrameWriter> half;
  wire::SeqCounter next_seq{1};
};

// The link's writer shared by the tasks of an attachment.
using SharedLinkWriter = std::shared_ptr<async::AsyncLocked<LinkWriter>>;
SharedLinkWriter share_link_writer(LinkWriter writer);

struct ServerLink {
  std::string server_name;  // empty after login; set from the server's record by the session
  std::unique_ptr<FrameReader> reader;
  LinkWriter writer;
};

// Sends MSG_LOGIN (names cut to 63 bytes on a character boundary) and MSG_GREETING, logs the
// greeting line and returns the link with next_seq 1. Error: the first failed write's.
asio::awaitable<Result<ServerLink>> send_login(std::unique_ptr<FrameReader> reader,
                                               std::unique_ptr<FrameWriter> writer,
                                               std::string_view product_name,
                                               std::string_view client_name);

// The next frame that is not a heartbeat or a ping (pings are answered on the link's own writer,
// without a lock). Await it on one strand: its deadline cancels the read (see frame_io.hpp). Error:
// read_wire_frame's (silence included) or the pong's write error.
asio::awaitable<Result<wire::WireFrame>> recv_frame(ServerLink& link);

// Each sender writes one message; error: the write's.
asio::awaitable<Status> send_offer_request(LinkWriter& writer);
asio::awaitable<Status> send_claim(LinkWriter& writer, std::uint32_t token);
// Echoes bytes 33-36 of the ping (zeros when it is shorter than 37 bytes).
asio::awaitable<Status> send_pong(LinkWriter& writer, std::span<const std::uint8_t> ping_body);
// Tracked messages: each takes the next our_seq (which stays used even when the write fails)
// and returns its our_pointer. Error: the write's.
asio::awaitable<Result<std::uint64_t>> send_control_transfer(
    LinkWriter& writer, const std::array<std::uint8_t, 8>& setup,
    std::span<const std::uint8_t> out_data, std::uint32_t token);
asio::awaitable<Result<std::uint64_t>> send_out_transfer(LinkWriter& writer, std::uint8_t endpoint,
                                                         std::span<const std::uint8_t> data,
                                                         std::uint32_t token);
// A read of up to `length` bytes from IN endpoint `endpoint` (the direction bit is added).
asio::awaitable<Result<std::uint64_t>> send_in_transfer(LinkWriter& writer, std::uint8_t endpoint,
                                                        std::uint32_t length, std::uint32_t token);

}  // namespace tarvellon
