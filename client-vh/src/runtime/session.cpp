/*
 * Runs one session with the server, from connecting through every attachment of the chosen device
 * to the driver. run_session connects and asks for the offer, racing the wait for the selected
 * vendor/product pair against a reconnect request. It then fetches the descriptor dump, parses it
 * into the device exported over USB/IP and announces that device to the UI. Each import by the
 * driver claims the device by token on a link, runs the attachment and then reattaches, switches
 * device or ends with an error. PortRelease detaches any port still recorded, whichever way the
 * function returns after the first attach.
 */
#include "runtime/session.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <charconv>
#include <utility>
#include <variant>
#include <vector>

#include "host/json_text.hpp"
#include "host/log.hpp"
#include "host/publish.hpp"
#include "host/runtime.hpp"
#include "phone_link/connect_server.hpp"
#include "phone_link/server_link.hpp"
#include "protocol/descriptor_tree.hpp"
#include "protocol/records.hpp"
#include "runtime/attached_device.hpp"
#include "runtime/driver_tool.hpp"
#include "runtime/offers.hpp"
#include "runtime/usbip_listener.hpp"
#include "wire/header.hpp"
#include "wire/messages.hpp"

namespace tarvellon {

// to_chars in base 16 writes at most eight digits for a 32-bit value, so the 8-byte buffer fits;
// for example, 255 gives 0xff.
std::string hex_token(std::uint32_t value) {
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  return "0x" + std::string(buf, res.ptr);
}

// Builds the JSON for the UI's meta event, also kept in last_meta; an empty device name falls back
// to Mando and an empty server name to the address.
std::string meta_json(const device::DeviceRecord& record, std::uint16_t vid, std::uint16_t pid,
                      std::string_view server_name, std::string_view address) {
  const std::string_view name = record.name.empty() ? std::string_view("Mando") : record.name;
  const std::string_view server = server_name.empty() ? address : server_name;
  return "{\"name\":" + json_quote(name) +
         ",\"meta\":" + json_quote(device_meta_line(record.meta, vid, pid)) +
         ",\"server\":" + json_quote(server) + "}";
}

std::string offered_text(const device::DeviceRecord& record) {
  return record.meta + " " + record.name + " (" + hex4(record.vendor_id) + ":" +
         hex4(record.product_id) + ")";
}

Error descriptor_tree_context(const protocol::WireError& error) {
  return Error(protocol::wire_error_text(error)).context("árbol de descriptores");
}

// Skips the dump's fixed head of DUMP_HEAD_LEN bytes and lets clip_descriptor_dump trim the rest;
// a dump shorter than the head yields nothing, which run_session reports as an unreadable dump.
std::optional<std::span<const std::uint8_t>> descriptor_blob(std::span<const std::uint8_t> dump) {
  if (dump.size() < device::DUMP_HEAD_LEN) return std::nullopt;
  return wire::clip_descriptor_dump(dump.subspan(device::DUMP_HEAD_LEN));
}

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view UNREADABLE_RECORD = "registro de dispositivo ilegible";
constexpr std::string_view UNREADABLE_DUMP = "volcado de descriptores ilegible";
constexpr std::string_view SWITCHING_STATUS = "Cambiando de dispositivo…";

bool matches(const device::DeviceRecord& r, DevicePair pair) {
  return r.vendor_id == pair.vid && r.product_id == pair.pid;
}

void take_server_name(ServerLink& link, const wire::RecordFrame& frame) {
  if (auto record = device::parse_server_record_frame(frame.body)) link.server_name = record->name;
}

// Reads the offer until the record of `selected` arrives. With `announce` every other record
// feeds the device list and, the first time its text is seen, the log and the status.
asio::awaitable<Result<device::DeviceRecord>> wait_for_offer(const SharedState& state,
                                                             ServerLink& link, DevicePair selected,
                                                             bool announce) {
  // Texts already announced, in arrival order, capped at DEVICE_LIST_CAP entries and joined into
  // the status line.
  std::vector<std::string> offered;
  for (;;) {
    auto frame = co_await recv_frame(link);
    if (!frame) co_return std::move(frame).error();
    auto* record = std::get_if<wire::RecordFrame>(&*frame);
    if (record == nullptr) continue;
    // A server record carries no device; it only names the server for the UI's meta line.
    if (record->tag == device::SERVER_RECORD_LEN) {
      take_server_name(link, *record);
      continue;
    }
    if (record->tag != device::DEVICE_RECORD_LEN) continue;
    auto parsed = device::parse_device_record(record->body);
    // An unreadable device record ends the wait with an error rather than being skipped.
    if (!parsed) co_return Error(std::string(UNREADABLE_RECORD));
    if (matches(*parsed, selected)) co_return std::move(*parsed);
    if (!announce) continue;
    // A record the list has no room for is not announced either; the texts are bounded the same
    // way, since one pair can come with ever new names.
    if (!update_device_offer(state, *parsed)) continue;
    if (offered.size() >= DEVICE_LIST_CAP) continue;
    std::string text = offered_text(*parsed);
    if (std::find(offered.begin(), offered.end(), text) != offered.end()) continue;
    app_log("el servidor ofrece: " + text);
    offered.push_back(std::move(text));
    std::string joined;
    for (const auto& t : offered) {
      if (!joined.empty()) joined += ", ";
      joined += t;
    }
    publish_status(state,
                   "Conectado con el servidor. Ofrece: " + joined +
                       ". Esperando el dispositivo elegido (" + hex4(selected.vid) + ":" +
                       hex4(selected.pid) + ")…",
                   true);
  }
}

// The same, in a form a race of awaitables can hold (its results must have a default value).
asio::awaitable<std::optional<Result<device::DeviceRecord>>> wait_for_offer_raced(
    const SharedState& state, ServerLink& link, DevicePair selected) {
  co_return co_await wait_for_offer(state, link, selected, true);
}

asio::awaitable<Status> claim_device(ServerLink& link, std::uint32_t token) {
  if (auto st = co_await send_claim(link.writer, token); !st) co_return st;
  for (;;) {
    auto frame = co_await recv_frame(link);
    if (!frame) co_return std::move(frame).error();
    auto* control = std::get_if<wire::ControlFrame>(&*frame);
    // Records and every control message other than a grant are dropped while waiting; an empty
    // body is skipped before its first byte is read.
    if (control == nullptr || control->body.empty() || control->body[0] != wire::MSG_GRANT)
      continue;
    const std::uint32_t granted = wire::grant_token(control->body);
    // A grant for another token ends the claim with an error instead of waiting for a further
    // grant.
    if (granted != token) {
      co_return Error("el grant devolvió " + hex_token(granted) + " en vez del token " +
                      hex_token(token));
    }
    co_return Status{};
  }
}

// A fresh link on which the chosen device is offered again; the token stays the session's.
asio::awaitable<Result<ServerLink>> relink(const SharedState& state, const std::string& address,
                                           const std::string& client_name, DevicePair selected) {
  auto link = co_await connect_server(state, state.link_store, address, client_name);
  if (!link) co_return std::move(link).error();
  if (auto st = co_await send_offer_request(link->writer); !st) co_return std::move(st).error();
  // With announce false, the re-offer neither touches the device list nor changes the status.
  auto record = co_await wait_for_offer(state, *link, selected, false);
  if (!record) co_return std::move(record).error();
  co_return std::move(*link);
}

// Whatever way the session ends past the first attach, a port still recorded is detached.
class PortRelease {
 public:
  PortRelease(asio::any_io_executor ex, AttachedPort port, SharedState state)
      : ex_(std::move(ex)), port_(std::move(port)), state_(std::move(state)) {}
  PortRelease(const PortRelease&) = delete;
  PortRelease& operator=(const PortRelease&) = delete;
  // Runs on every return of run_session after the first attach task is spawned, errors included.
  ~PortRelease() { release_attached_port(ex_, port_, state_); }

 private:
  asio::any_io_executor ex_;
  AttachedPort port_;
  SharedState state_;
};

}  // namespace

asio::awaitable<Status> run_session(SharedState state, std::string address, std::string client_name,
                                    std::uint16_t usbip_port) {
  const auto ex = co_await asio::this_coro::executor;

  // Connect.
  publish_status(state, "Conectando con el servidor…", false);
  auto connected = co_await connect_server(state, state.link_store, address, client_name);
  if (!connected) co_return std::move(connected).error();
  ServerLink link = std::move(*connected);
  app_log("conectado con " + address);
  publish_status(state, "Conectado con el servidor " + address + ". Esperando al mando…", true);

  // Offer.
  if (auto st = co_await send_offer_request(link.writer); !st) co_return st;
  clear_device_offer();
  const DevicePair selected = selected_device();
  // Read once and handed to each later wait for a reconnect request: the offer race, the import
  // wait and the attachment.
  const std::uint32_t seq = RECONNECT_SEQ.load();
  auto offer =
      co_await (wait_reconnect_request(seq) || wait_for_offer_raced(state, link, selected));
  // Index 0 means the reconnect request won the race, so the session ends with success and no
  // device.
  if (offer.index() == 0) {
    app_log("cambio de dispositivo pedido: se reconecta");
    co_return Status{};
  }
  Result<device::DeviceRecord> chosen_result = std::move(*std::get<1>(std::move(offer)));
  if (!chosen_result) co_return std::move(chosen_result).error();
  const device::DeviceRecord chosen = std::move(*chosen_result);
  // The matching record is listed here, because wait_for_offer returns it before feeding it to the
  // device list.
  update_device_offer(state, chosen);
  const std::uint32_t token = chosen.token;
  app_log("dispositivo: " + chosen.meta + " " + chosen.name + " (token " + hex_token(token) + ")");

  // Descriptors.
  {
    const wire::Bytes request = wire::build_token_message(wire::MSG_DESCRIPTOR_REQUEST, token);
    if (auto st = co_await write_wire_frame(*link.writer.half, request); !st) co_return st;
  }
  std::optional<wire::Bytes> dump;
  // Only the first descriptor-dump record counts; if its decompression fails, dump stays empty and
  // the session ends as unreadable.
  for (;;) {
    auto frame = co_await recv_frame(link);
    if (!frame) co_return std::move(frame).error();
    auto* record = std::get_if<wire::RecordFrame>(&*frame);
    if (record == nullptr || record->tag != device::DESCRIPTOR_DUMP_LEN) continue;
    dump = device::decompress_descriptor_dump(record->body);
    break;
  }
  if (!dump) co_return Error(std::string(UNREADABLE_DUMP));
  const auto blob = descriptor_blob(*dump);
  if (!blob) co_return Error(std::string(UNREADABLE_DUMP));
  auto tree = protocol::parse_descriptor_tree(*blob);
  if (!tree) co_return descriptor_tree_context(tree.error());
  const protocol::ExportedDevice device = protocol::exported_device(*tree);

  // Announce.
  {
    std::string meta = meta_json(chosen, selected.vid, selected.pid, link.server_name, address);
    {
      auto last = co_await state.last_meta->lock();
      *last = meta;
    }
    state.events.send(UiEvent{"meta", std::move(meta)});
  }
  publish_status(state, "Mando disponible. Adjuntándolo en Windows…", true);

  // Serve.
  auto bound = bind_usbip_listener(ex, usbip_port);
  if (!bound) co_return std::move(bound).error();
  asio::ip::tcp::acceptor listener = std::move(*bound);
  // The listener is bound before the attach task is spawned, so the driver's import finds it
  // listening after FIRST_ATTACH_DELAY_MS.
  const AttachedPort attached_port = make_attached_port();
  spawn(ex, attach_task(state, attached_port, FIRST_ATTACH_DELAY_MS, usbip_port));
  // Made only after a port exists, so returns before this point have nothing to detach.
  const PortRelease release(ex, attached_port, state);

  // False only for the first import, which can use the link the offer arrived on.
  bool link_used = false;
  for (;;) {
    auto imported = co_await wait_for_import(listener, device, seq);
    if (!imported) co_return std::move(imported).error();
    if (std::holds_alternative<ReconnectRequested>(*imported)) {
      app_log("cambio de dispositivo pedido: se suelta el actual y se reconecta");
      // exchange leaves 0 recorded, so the port is detached here and not again by PortRelease.
      co_await detach_port(attached_port->exchange(0));
      publish_status(state, SWITCHING_STATUS, true);
      co_return Status{};
    }
    asio::ip::tcp::socket driver = std::get<asio::ip::tcp::socket>(std::move(*imported));

    // Claim.
    if (link_used) {
      auto fresh = co_await relink(state, address, client_name, selected);
      if (!fresh) co_return std::move(fresh).error();
      link = std::move(*fresh);
    }
    if (auto st = co_await claim_device(link, token); !st) {
      co_return std::move(st).error().context("claim");
    }
    publish_status(state, "", true);
    DEVICE_IN_USE.store(true);

    // Attachment.
    SharedLinkWriter shared = share_link_writer(std::move(link.writer));
    Result<AttachEnd> result = co_await run_attached_device(
        std::move(driver), std::move(link.reader), shared, token, seq, state);
    app_log("adjunto terminado: " + attach_result_debug(result));
    DEVICE_IN_USE.store(false);
    DEVICE_RELEASED_AT.store(unix_now());
    {
      // Under the shared writer's lock, a claim for the token is sent again and then the send half
      // is shut down; both results are ignored because the attachment has already ended.
      auto writer = co_await shared->lock();
      (void)co_await send_claim(*writer, token);
      (void)writer->half->shutdown_send();
    }
    link_used = true;

    // When the driver released the device, the port record is cleared and a new attach task is
    // spawned after REATTACH_DELAY_MS, reusing the same listener and token.
    if (result.ok() && *result == AttachEnd::Driver) {
      publish_status(state, "Mando liberado por el driver. Volviendo a adjuntarlo…", true);
      attached_port->store(0);
      spawn(ex, attach_task(state, attached_port, REATTACH_DELAY_MS, usbip_port));
      continue;
    }
    // A switch during the attachment detaches the port now and ends with success, like a reconnect
    // request while waiting for an import.
    if (result.ok() && *result == AttachEnd::Switch) {
      co_await detach_port(attached_port->exchange(0));
      publish_status(state, SWITCHING_STATUS, true);
      co_return Status{};
    }
    // Any other end, including an attachment error, detaches the port and ends the session with an
    // error.
    publish_status(state, "Servidor desconectado. Reintentando…", false);
    co_await detach_port(attached_port->exchange(0));
    co_return Error("sesión con el servidor terminada");
  }
}

}  // namespace tarvellon
