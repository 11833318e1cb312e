// The local USB/IP server's listening side: the driver lists the exported device and imports it
// over TCP on 127.0.0.1. A connection that imports the device is handed to the session, which
// then carries the attachment's USB/IP commands on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "protocol/records.hpp"

namespace tarvellon {

// wait_for_import ended because RECONNECT_SEQ moved.
struct ReconnectRequested {
  friend bool operator==(const ReconnectRequested&, const ReconnectRequested&) = default;
};

// The driver's connection, its import already answered; or a reconnect request.
using ImportOutcome = std::variant<asio::ip::tcp::socket, ReconnectRequested>;

// What serving one connection's request came to.
enum class RequestOutcome {
  dropped,   // malformed, unknown or truncated: closed without a reply
  listed,    // OP_REP_DEVLIST sent
  refused,   // an import of another busid: IMPORT_REFUSAL sent
  imported,  // OP_REP_IMPORT sent; the connection now carries the attachment
};

// Binds 127.0.0.1:`usbip_port` and logs "USB/IP en {ip}:{port}"; the I/O error text on failure.
Result<asio::ip::tcp::acceptor> bind_usbip_listener(const asio::any_io_executor& ex,
                                                    std::uint16_t usbip_port);

// Serves driver connections one at a time until one imports the device (returned) or
// RECONNECT_SEQ differs from `seq`. Fails with the text of a failed accept, TCP_NODELAY or
// reply write; a bad request only costs its connection.
asio::awaitable<Result<ImportOutcome>> wait_for_import(asio::ip::tcp::acceptor& listener,
                                                       const protocol::ExportedDevice& device,
                                                       std::uint32_t seq);

// Reads and answers one list/import request on `conn`. Fails only when the reply cannot be
// encoded or written; a bad request comes back as `dropped`.
asio::awaitable<Result<RequestOutcome>> serve_usbip_request(asio::ip::tcp::socket& conn,
                                                            const protocol::ExportedDevice& device);

// "código 0x{code:04x}". Never fails.
std::string unknown_op_error(std::uint16_t code);

// One copy of `device`, as encode_devlist_reply takes it. Never fails.
std::vector<protocol::ExportedDevice> clone_device_entry(const protocol::ExportedDevice& device);

}  // namespace tarvellon
