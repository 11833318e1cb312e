#include "runtime/usbip_listener.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>

#include "host/log.hpp"
#include "host/own_connections.hpp"
#include "host/peer_account.hpp"
#include "host/shared_state.hpp"
#include "host/socket_io.hpp"
#include "runtime/offers.hpp"
#include "wire/frame.hpp"

namespace tarvellon {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

struct OpRequest {
  protocol::OpHeader header;
  std::optional<std::string> busid;  // import requests only
};

// Refusals of the USB/IP port, shared by every wait of the process so an account that keeps
// connecting is logged once a minute however often the session starts over.
RefusalLog& usbip_refusals() {
  static RefusalLog* const log = new RefusalLog("USB/IP");
  return *log;
}

Error io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return Error(std::string(wire::EARLY_EOF_TEXT));
  return Error(ec.message());
}

template <std::size_t N>
asio::awaitable<std::error_code> read_exact(tcp::socket& conn, std::array<std::uint8_t, N>& buf) {
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(buf), as_result);
  (void)n;
  co_return ec;
}

asio::awaitable<Expected<OpRequest, protocol::BridgeError>> read_op_request(tcp::socket& conn) {
  using protocol::BridgeError;
  std::array<std::uint8_t, protocol::OP_HEADER_SIZE> head{};
  if (auto ec = co_await read_exact(conn, head)) co_return BridgeError::Io(io_error(ec));
  OpRequest req{protocol::decode_op_header(head), std::nullopt};
  if (req.header.code == protocol::OP_REQ_IMPORT) {
    std::array<std::uint8_t, protocol::BUSID_FIELD_SIZE> field{};
    if (auto ec = co_await read_exact(conn, field)) co_return BridgeError::Io(io_error(ec));
    req.busid = protocol::decode_busid_field(field);
  } else if (req.header.code != protocol::OP_REQ_DEVLIST) {
    co_return BridgeError::Io(Error(unknown_op_error(req.header.code)));
  }
  if (auto checked = protocol::request_version_check(req.header); !checked)
    co_return BridgeError::Wire(checked.error());
  co_return req;
}

asio::awaitable<Status> write_reply(tcp::socket& conn, std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(conn, asio::buffer(bytes.data(), bytes.size()), as_result);
  if (ec) co_return Error(ec.message());
  if (n != bytes.size()) co_return Error("write zero");
  co_return Status{};
}

}  // namespace

std::string unknown_op_error(std::uint16_t code) {
  return "código 0x" + hex4(code);
}

std::vector<protocol::ExportedDevice> clone_device_entry(const protocol::ExportedDevice& device) {
  return {device};
}

Result<tcp::acceptor> bind_usbip_listener(const asio::any_io_executor& ex,
                                          std::uint16_t usbip_port) {
  tcp::acceptor listener(ex);
  std::error_code ec =
      open_local_listener(listener, tcp::endpoint(asio::ip::address_v4::loopback(), usbip_port));
  tcp::endpoint local;
  if (!ec) local = listener.local_endpoint(ec);
  // The retry line then says which program keeps the driver from attaching, and whose.
  if (ec == asio::error::address_in_use)
    return Error(ec.message() + " (" + port_taken_text(platform::Loopback::v4, usbip_port) + ")");
  if (ec) return Error(ec.message());
  app_log("USB/IP en " + local.address().to_string() + ":" + std::to_string(local.port()));
  return listener;
}

asio::awaitable<Result<RequestOutcome>> serve_usbip_request(tcp::socket& conn,
                                                            const protocol::ExportedDevice& device,
                                                            std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (read_op_request(conn) || timer.async_wait(as_result));
  if (first.index() == 1) co_return RequestOutcome::dropped;  // too slow: the read is cancelled
  auto request = std::get<0>(std::move(first));
  if (!request) co_return RequestOutcome::dropped;
  // A list or a refusal leaves the device where it is: a client that resets instead of reading
  // it costs only its own connection.
  if (request->header.code == protocol::OP_REQ_DEVLIST) {
    auto reply = protocol::encode_devlist_reply(clone_device_entry(device));
    if (!reply) co_return protocol::to_error(reply.error());
    Status sent = co_await write_reply(conn, *reply);
    co_return sent ? RequestOutcome::listed : RequestOutcome::dropped;
  }
  if (*request->busid != protocol::EXPORTED_BUSID) {
    Status sent = co_await write_reply(conn, protocol::IMPORT_REFUSAL);
    co_return sent ? RequestOutcome::refused : RequestOutcome::dropped;
  }
  auto reply = protocol::encode_import_reply(device);
  if (!reply) co_return protocol::to_error(reply.error());
  Status sent = co_await write_reply(conn, *reply);
  if (!sent) co_return std::move(sent).error();
  co_return RequestOutcome::imported;
}

asio::awaitable<Result<ImportOutcome>> wait_for_import(tcp::acceptor& listener,
                                                       const protocol::ExportedDevice& device,
                                                       std::uint32_t seq,
                                                       std::chrono::milliseconds request_deadline) {
  for (;;) {
    // Another account's connection is closed unread and costs the driver no wait; root's is
    // taken, since a kernel host-controller attach runs as root. One at a time: this port serves
    // one connection after the other.
    auto first = co_await (accept_own(listener, AlsoAccepted::root, usbip_refusals(), 1) ||
                           wait_reconnect_request(seq));
    if (first.index() == 1) co_return ImportOutcome{ReconnectRequested{}};
    auto [ec, taken] = std::move(std::get<0>(first));
    if (ec) co_return Error(ec.message());
    if (taken.empty()) continue;
    tcp::socket conn = std::move(taken.front());
    conn.set_option(tcp::no_delay(true), ec);
    if (ec) co_return Error(ec.message());
    Result<RequestOutcome> served = co_await serve_usbip_request(conn, device, request_deadline);
    if (!served) co_return std::move(served).error();
    if (*served == RequestOutcome::imported) co_return ImportOutcome{std::move(conn)};
    // Listed, refused or dropped: this connection is done; `conn` closes here.
  }
}

}  // namespace tarvellon
