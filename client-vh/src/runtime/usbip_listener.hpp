// The local USB/IP server's listening side: the driver lists the exported device and imports it
// over TCP on 127.0.0.1. A connection that imports the device is handed to the session, which
// then carries the attachment's USB/IP commands on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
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
  dropped,   // malformed, unknown, truncated or late, or its reply not taken: closed
  listed,    // OP_REP_DEVLIST sent
  refused,   // an import of another busid: IMPORT_REFUSAL sent
  imported,  // OP_REP_IMPORT sent; the connection now carries the attachment
};

// How long one connection may take to send its whole list/import request. The driver sends it
// at once after connecting; a connection that sends nothing must not hold the listener, since
// connections are served one at a time and the driver's import waits behind it.
inline constexpr std::chrono::milliseconds USBIP_REQUEST_DEADLINE{3000};

// Binds 127.0.0.1:`usbip_port` and logs "USB/IP en {ip}:{port}"; the I/O error text on failure,
// followed by " (el puerto {port} lo tiene la cuenta uid {uid})" when another account's listener
// holds the port.
Result<asio::ip::tcp::acceptor> bind_usbip_listener(const asio::any_io_executor& ex,
                                                    std::uint16_t usbip_port);

// Serves driver connections one at a time until one imports the device (returned) or
// RECONNECT_SEQ differs from `seq`. A connection of an account other than this user's and root's
// is closed unread and logged as "USB/IP: conexión de otra cuenta rechazada (uid N)", once a
// minute per account; one whose account cannot be found is closed unread too, logged as "USB/IP:
// conexión rechazada: no se sabe de qué cuenta es (<reason>)", once a minute. Fails with the text
// of a failed accept, TCP_NODELAY or import reply write; a bad, late or unreadable request, or a
// list or refusal that cannot be written, only costs its connection.
asio::awaitable<Result<ImportOutcome>> wait_for_import(
    asio::ip::tcp::acceptor& listener, const protocol::ExportedDevice& device, std::uint32_t seq,
    std::chrono::milliseconds request_deadline = USBIP_REQUEST_DEADLINE);

// Reads and answers one list/import request on `conn`, which must send all of it within
// `deadline`. Fails only when a reply cannot be encoded or the import reply cannot be written;
// a bad or late request, or a list or refusal the client does not take, comes back as `dropped`.
asio::awaitable<Result<RequestOutcome>> serve_usbip_request(
    asio::ip::tcp::socket& conn, const protocol::ExportedDevice& device,
    std::chrono::milliseconds deadline = USBIP_REQUEST_DEADLINE);

// "código 0x{code:04x}". Never fails.
std::string unknown_op_error(std::uint16_t code);

// One copy of `device`, as encode_devlist_reply takes it. Never fails.
std::vector<protocol::ExportedDevice> clone_device_entry(const protocol::ExportedDevice& device);

}  // namespace tarvellon
