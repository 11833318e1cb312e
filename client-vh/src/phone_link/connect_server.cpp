/*
 * Opens a logged-in link to the phone's server, using plain TCP or the encrypted link depending on
 * the user's settings. The plain path checks the address, connects, turns off send delay and logs
 * in over the split stream. The encrypted path connects one port above the given one and hands
 * noise_connect the link store and any pairing code taken from the page. It then turns each
 * outcome into the link or an error, first publishing a status text where the user has to act. A
 * changed identity met on the LAN is forgotten from the store and paired again at once, with no
 * code.
 */
#include "phone_link/connect_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "host/config.hpp"
#include "host/log.hpp"
#include "host/pairing.hpp"
#include "host/publish.hpp"
#include "link_store/link_store.hpp"
#include "phone_link/tcp_connect.hpp"

namespace tarvellon {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

constexpr std::string_view IDENTITY_NEW_LAN_STATUS =
    "El servidor tiene una identidad nueva (¿reinstalaste la app del móvil?). Reconectando…";
constexpr std::string_view IDENTITY_REMOTE_STATUS =
    "Este servidor presenta una identidad distinta a la guardada. Si has reinstalado la app del "
    "móvil, conéctate una vez en tu red local para volver a reconocerlo.";
constexpr std::string_view NOT_RECOGNIZED_STATUS =
    "Conéctate una vez en tu red local para reconocer este servidor; después funcionará también en "
    "remoto.";

// A missing ':' gets its own error text before split_server_address is called, even though that
// call would also fail; so only a bad port reaches "invalid port value".
asio::awaitable<Result<ServerLink>> connect_unencrypted(const std::string& address,
                                                        const std::string& client_name) {
  if (address.rfind(':') == std::string::npos)
    co_return Error("invalid socket address").context("conectando a " + address);
  auto split = split_server_address(address);
  if (!split) co_return Error("invalid port value").context("conectando a " + address);
  // TCP to every address the host resolves to, in order; the first that answers.
  auto socket = co_await connect_tcp(split->host, split->port);
  if (!socket) co_return plain_connect_error(address, socket.error());
  std::error_code ec;
  // Unlike the encrypted path, which ignores this error, a failure to set no_delay ends the plain
  // attempt.
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return Error(noise::io_error_message(ec));
  FrameHalves halves = split_stream(std::move(*socket));
  co_return co_await send_login(std::move(halves.reader), std::move(halves.writer), PRODUCT_NAME,
                                client_name);
}

}  // namespace

Error plain_connect_error(const std::string& address, const std::error_code& ec) {
  // connect_tcp's address_not_available means the name resolved to no address, so it gets that
  // text instead of the system's message.
  Error cause(ec == std::errc::address_not_available ? "could not resolve to any address"
                                                     : noise::io_error_message(ec));
  return std::move(cause).context("conectando a " + address);
}

Error encrypted_link_error(const noise::LinkError& error) {
  return Error("cifrado: " + error.to_string());
}

// Worked examples: "[::1]:+8080" splits at the last ':' into host "[::1]" and port 8080. In
// "h:70000" the running value passes 65535 at the fifth digit and fails; checking after each digit
// keeps the uint32 from overflowing on long runs of digits. "h:" and "h:+" fail as empty.
std::optional<ServerAddress> split_server_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = address.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return ServerAddress{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

// status is the nonzero byte the server sends back after the mode byte in noise_connect. Any value
// outside 1 to 4 gets the generic refusal text.
std::string_view pairing_failure_text(std::uint8_t status) {
  switch (status) {
    case 1:
      return "Para reconocer tu servidor por primera vez, ten un mando enchufado en el móvil y "
             "hazlo en tu red local.";
    case 2:
      return "Abre el emparejamiento en el móvil e inténtalo de nuevo.";
    case 3:
      return "Demasiados intentos. Espera cinco minutos y reintenta.";
    case 4:
      return "El cliente y el servidor tienen versiones incompatibles. Actualiza los dos.";
    default:
      return "El servidor rechazó la conexión cifrada.";
  }
}

asio::awaitable<Result<ServerLink>> connect_server(SharedPageState page, SharedLinkStore store,
                                                   std::string address, std::string client_name,
                                                   noise::NoiseConnectOptions options) {
  // The settings are loaded on each call, so a change to encryption applies from the next
  // connection.
  const UserConfig config = load_config();
  if (!config.encryption) co_return co_await connect_unencrypted(address, client_name);

  auto split = split_server_address(address);
  // The encrypted port is the next one up, which port 65535 does not have.
  if (!split || split->port == 65535) co_return Error("dirección de servidor inválida: " + address);
  // For example, "host:7000" connects encrypted to port 7001.
  const auto port = static_cast<std::uint16_t>(split->port + 1);

  // The store must be loaded before noise_connect reads the client's static key and the pinned
  // server keys from it.
  load_link_store(store);
  std::optional<std::string> code = take_pairing_code(page);
  const std::string product(PRODUCT_NAME);
  noise::ConnectOutcome outcome = co_await noise::noise_connect(
      store, split->host, product, client_name, std::move(code), port, options);

  if (auto* connected = std::get_if<noise::Connected>(&outcome)) {
    publish_pairing_cleared(page.events);
    co_return std::move(connected->link);
  }
  if (auto* failed = std::get_if<noise::Failed>(&outcome)) {
    if (failed->error.kind == noise::LinkError::Kind::Rejected) {
      // Only a Rejected failure carries a status byte worth showing; every other failure just
      // returns its error text.
      publish_status(page, pairing_failure_text(failed->error.status), false);
    }
    co_return encrypted_link_error(failed->error);
  }
  if (std::holds_alternative<noise::NotRecognized>(outcome)) {
    publish_status(page, NOT_RECOGNIZED_STATUS, false);
    co_return Error("reconocimiento en red local pendiente");
  }

  // After the three checks above, IdentityChanged is the only alternative left. A new
  // ConnectOutcome alternative needs its own branch here, or std::get throws bad_variant_access.
  const auto changed = std::get<noise::IdentityChanged>(std::move(outcome));
  // Away from the LAN the stored key is kept, and the user is told to reconnect locally.
  if (!changed.on_lan) {
    publish_status(page, IDENTITY_REMOTE_STATUS, false);
    app_log("cifrado: identidad distinta para " + changed.server_id +
            " (remoto); re-emparejar en red local");
    co_return Error("identidad del servidor cambiada: re-emparejar en red local");
  }

  // Reinstalled on the phone and reached at home: forget the old key and pair again at once.
  const ForgetResult forgotten =
      store->with([&](std::optional<LinkStore>& s) { return forget_peer(s, changed.server_id); });
  // The retry goes ahead whatever forget_peer returned; that result only reaches the log, as
  // olvidado=true when it is Saved.
  app_log("cifrado: identidad nueva de " + changed.server_id +
          " en LAN (¿reinstalación del móvil?); re-emparejando solo (olvidado=" +
          (forgotten == ForgetResult::Saved ? "true" : "false") + ")");
  publish_status(page, IDENTITY_NEW_LAN_STATUS, false);
  // No pairing code is passed. If the forget took effect and the peer still counts as local,
  // choose_trust_mode picks first contact, and the new key is pinned.
  noise::ConnectOutcome again = co_await noise::noise_connect(
      store, split->host, product, client_name, std::nullopt, port, options);
  if (auto* connected = std::get_if<noise::Connected>(&again)) {
    publish_pairing_cleared(page.events);
    co_return std::move(connected->link);
  }
  // Any outcome of the retry other than Connected, including a second IdentityChanged, ends with
  // this one error and no further status.
  co_return Error("re-emparejando con la identidad nueva del servidor");
}

}  // namespace tarvellon
