// Peers for tests of the transfer relay over loopback sockets: a connected socket pair standing
// for the driver's USB/IP connection, the link's halves over another pair with the phone's end
// kept raw, and bounded reads on the peer ends.
#pragma once

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "phone_link/frame_io.hpp"
#include "phone_link/server_link.hpp"
#include "protocol/usbip_header.hpp"
#include "wire/frame.hpp"
#include "wire/messages.hpp"

namespace tarvellon::test {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

struct SocketPair {
  tcp::socket ours;
  tcp::socket peer;
};

// Two connected loopback sockets on the calling task's executor.
inline asio::awaitable<SocketPair> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  co_return SocketPair{std::move(server), std::move(client)};
}

// Exactly `n` bytes from `s`, or nothing when the stream ends or `limit` passes first.
inline asio::awaitable<std::optional<Bytes>> read_exact(
    tcp::socket& s, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  using namespace asio::experimental::awaitable_operators;
  Bytes buf(n);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (
      asio::async_read(s, asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, got] = std::get<0>(r);
  if (ec || got != n) co_return std::nullopt;
  co_return buf;
}

// One USB/IP reply from the driver's end: the 48-byte header and, for a RET_SUBMIT of an IN
// transfer with data, `data_len` more bytes.
inline asio::awaitable<std::optional<Bytes>> read_reply(tcp::socket& s, std::size_t data_len = 0) {
  co_return co_await read_exact(s, protocol::USBIP_HEADER_SIZE + data_len);
}

// Writes all of `bytes`.
inline asio::awaitable<void> write_bytes(tcp::socket& s, const Bytes& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// The phone's end read without read-ahead, so a reader made for one frame leaves the next one in
// the socket.
class ExactSocketReader final : public FrameReader {
 public:
  explicit ExactSocketReader(tcp::socket& s) : s_(s) {}
  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(into.data(), into.size()),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoOutcome{ec, n};
  }

 private:
  tcp::socket& s_;
};

// One frame from the phone's end of the link, or nothing on the end of the stream or a timeout.
inline asio::awaitable<std::optional<wire::WireFrame>> read_frame(
    tcp::socket& s, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  ExactSocketReader reader(s);
  auto f = co_await read_wire_frame(reader, limit);
  if (!f) co_return std::nullopt;
  co_return std::move(*f);
}

// The next control body of `kind` from the phone's end, skipping others.
inline asio::awaitable<std::optional<Bytes>> read_message(
    tcp::socket& s, std::uint8_t kind, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    auto f = co_await read_frame(s, left);
    if (!f) co_return std::nullopt;
    if (auto* c = std::get_if<wire::ControlFrame>(&*f); c && !c->body.empty() && c->body[0] == kind)
      co_return c->body;
  }
}

inline asio::awaitable<void> send_frame(tcp::socket& s, const wire::WireFrame& frame) {
  const Bytes bytes = wire::encode_frame(frame);
  co_await write_bytes(s, bytes);
}

inline asio::awaitable<void> send_control(tcp::socket& s, const Bytes& body) {
  const wire::WireFrame frame = wire::ControlFrame{body};
  co_await send_frame(s, frame);
}

// The link over a loopback pair: the client's halves and the phone's raw end.
struct LinkPair {
  std::unique_ptr<FrameReader> reader;
  SharedLinkWriter writer;
  tcp::socket phone;
};

inline asio::awaitable<LinkPair> link_pair() {
  SocketPair p = co_await socket_pair();
  FrameHalves halves = split_stream(std::move(p.ours));
  co_return LinkPair{std::move(halves.reader),
                     share_link_writer(LinkWriter{std::move(halves.writer), wire::SeqCounter(1)}),
                     std::move(p.peer)};
}

// A CMD_SUBMIT header.
inline Bytes submit(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep,
                    std::int32_t length, std::array<std::uint8_t, 8> setup = {}) {
  protocol::CmdSubmit body;
  body.transfer_buffer_length = length;
  body.setup = setup;
  protocol::UsbipHeader h{seqnum, 0x00010002, direction, ep, body};
  auto a = protocol::encode_usbip_header(h);
  return Bytes(a.begin(), a.end());
}

inline Bytes unlink_cmd(std::uint32_t seqnum, std::uint32_t victim) {
  protocol::UsbipHeader h{seqnum, 0x00010002, 0, 0, protocol::CmdUnlink{victim}};
  auto a = protocol::encode_usbip_header(h);
  return Bytes(a.begin(), a.end());
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tarvellon::test
