// The session's one way into the phone link: plain TCP or the encrypted link by the settings,
// the trust rules on the encrypted link's outcome (what the page is told, when a changed
// identity is forgotten and paired again) and the texts of the server's refusals.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "host/shared_state.hpp"
#include "link_store/link_store_types.hpp"
#include "phone_link/noise_connect.hpp"
#include "phone_link/server_link.hpp"

namespace tarvellon {

// Host and port of a "host:port" address, split at the last ':'. The port is decimal digits with
// at most one leading '+', 0 to 65535; nothing otherwise. Never fails.
struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ServerAddress> split_server_address(std::string_view address);

// A plain connection to `address` that could not be made: "conectando a {}: " over the system's
// text with its number ("No route to host (os error 113)"), or over "could not resolve to any
// address" when no address was found. Never fails.
Error plain_connect_error(const std::string& address, const std::error_code& ec);

// A failed encrypted link: "cifrado: " and the link error's text form ("cifrado: Io(Os { code:
// 113, kind: HostUnreachable, ... })"). Never fails.
Error encrypted_link_error(const noise::LinkError& error);

// The page's text for a refusal status byte (1 to 4, anything else). Never fails.
std::string_view pairing_failure_text(std::uint8_t status);

// A logged-in link to `address`, checked against the servers `store` trusts (status texts of the
// trust rules are published before an error). Errors: the connection's or login's, "dirección de
// servidor inválida: {}", "cifrado: {}", or a trust rule's text.
asio::awaitable<Result<ServerLink>> connect_server(SharedPageState page, SharedLinkStore store,
                                                   std::string address, std::string client_name,
                                                   noise::NoiseConnectOptions options = {});

}  // namespace tarvellon
