/*
 * Runs the client side of the encrypted link. It connects over TCP, reads the server's id frame
 * and picks a trust mode: a pinned key, a PSK derived from a pairing code, or first contact on the
 * LAN; otherwise the server is not recognized. It sends the mode byte, reads the server's status
 * byte, then runs the Noise handshake writing msg1 and msg3, and checks the server's static key
 * against any pin. The decrypted stream is split into frame halves for the login. A first-contact
 * key is pinned before login, and a pairing key only after a server message has decrypted.
 * noise_connect runs the whole attempt on a fresh strand.
 */
#include "phone_link/noise_connect.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <span>
#include <utility>

#include "base/utf8.hpp"
#include "link_store/link_store.hpp"
#include "noise/handshake.hpp"
#include "noise/link_params.hpp"
#include "noise/noise_stream.hpp"
#include "phone_link/frame_io.hpp"
#include "phone_link/noise_frame_io.hpp"
#include "phone_link/tcp_connect.hpp"
#include "wire/frame.hpp"

namespace tarvellon::noise {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

template <class T>
using LinkResult = Expected<T, LinkError>;

// Formats the timeout like the other I/O texts, with the budget in whole milliseconds; a 5 s
// budget reads "after 5000 ms".
LinkError read_timed_out(std::chrono::steady_clock::duration budget) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  return LinkError::io_text("Custom { kind: TimedOut, error: \"handshake read timed out after " +
                            std::to_string(ms) + " ms\" }");
}

// `op`'s result, or nothing when `budget` ran out first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::chrono::steady_clock::duration budget) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator runs op and the timer together and cancels whichever is still pending when the
  // other finishes. Index 0 of the resulting variant is op's result.
  asio::steady_timer deadline(co_await asio::this_coro::executor, budget);
  auto first = co_await (std::move(op) || deadline.async_wait(use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

asio::awaitable<LinkResult<std::uint8_t>> read_status_byte(tcp::socket& socket) {
  std::uint8_t status = 0;
  // async_read waits for exactly one byte; an end of stream first is an error passed to
  // io_failure.
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(&status, 1), as_tuple(use_awaitable));
  if (ec) co_return io_failure(ec);
  co_return status;
}

// The plaintext of the server's first transport message (as much as one read takes). Decrypting
// it proves the server derived the same transport keys. Error: the stream's, "End of file" when
// it ends first.
asio::awaitable<Result<Bytes>> read_first_plaintext(FrameReader& reader) {
  // The buffer is sized for one whole plaintext record so a single read cannot split it, then
  // trimmed to the bytes actually read.
  Bytes plain(NOISE_MAX_PLAINTEXT);
  IoOutcome got = co_await reader.read_some(plain);
  // A read of zero bytes with no error is treated as end of file.
  if (!got.ec && got.n == 0) got.ec = asio::error::eof;
  if (got.ec) co_return Error(got.ec.message());
  plain.resize(got.n);
  co_return plain;
}

// Hands out bytes already read from the link before reading on.
class ReplayingReader final : public FrameReader {
 public:
  // pending holds bytes already consumed from inner, which are handed back before any new read.
  // The frame decoder then sees the stream from its first byte.
  ReplayingReader(Bytes pending, std::unique_ptr<FrameReader> inner)
      : pending_(std::move(pending)), inner_(std::move(inner)) {}

  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> into) override {
    if (pos_ < pending_.size()) {
      // For example, with 10 pending bytes, pos_ at 4 and a 4-byte into, 4 bytes are copied and
      // pos_ becomes 8.
      const std::size_t n = std::min(into.size(), pending_.size() - pos_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
      pos_ += n;
      // Once drained, the buffer's memory is released, and later reads go straight to inner.
      if (pos_ == pending_.size()) Bytes().swap(pending_);
      co_return IoOutcome{{}, n};
    }
    co_return co_await inner_->read_some(into);
  }
  asio::awaitable<IoOutcome> read_some_until(std::span<std::uint8_t> into,
                                             asio::cancellation_slot stop) override {
    // Pending bytes are served without waiting, so stop has nothing to cancel until they run out.
    if (pos_ < pending_.size()) co_return co_await read_some(into);
    co_return co_await inner_->read_some_until(into, stop);
  }

 private:
  Bytes pending_;
  std::size_t pos_ = 0;
  std::unique_ptr<FrameReader> inner_;
};

// Exactly 64 hex digits (either case) as 32 bytes.
std::optional<Secret32> decode_key_hex(std::string_view hex) {
  // Any length other than 2*KEY_LEN fails, as does any non-hex character.
  if (hex.size() != 2 * KEY_LEN) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Secret32 out;
  for (std::size_t i = 0; i < KEY_LEN; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each pair of digits forms one byte, high digit first; "a5" gives 10<<4|5 = 165.
    out.data()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Covers 10/8, 172.16/12, 192.168/16, loopback 127/8 and link-local 169.254/16. The 0xF0 mask
// keeps 172.16 to 172.31: 172.31 gives 31&0xF0 = 16, but 172.32 gives 32 and is not local.
bool v4_local(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

asio::awaitable<ConnectOutcome> connect_on_strand(SharedLinkStore store, std::string host,
                                                  std::string product_name, std::string client_name,
                                                  std::optional<std::string> pairing_code,
                                                  std::uint16_t port, NoiseConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;

  // Connect: every resolved address in turn, the first that answers wins.
  auto connected = co_await connect_tcp(host, port);
  if (!connected) {
    if (connected.error() == std::errc::address_not_available) {
      co_return Failed{LinkError::io_text(
          "Custom { kind: InvalidInput, error: \"could not resolve to any address\" }")};
    }
    co_return Failed{LinkError::io(connected.error())};
  }
  tcp::socket socket = std::move(*connected);

  // The one-byte exchanges and every later message leave at once.
  std::error_code ignored;
  // Failing to disable send delay only slows the link, so the error is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  std::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  // If the peer's endpoint cannot be read, the peer is treated as not local, which rules out first
  // contact.
  const bool local = !peer_ec && options.peer_is_local(peer.address());

  // The client's static key comes from the store. An unloaded store or a key that is not valid hex
  // fails before any byte is read from the server.
  auto our_static = store->with([](std::optional<LinkStore>& s) -> std::optional<Secret32> {
    if (!s) return std::nullopt;
    return decode_key_hex(s->our_priv);
  });
  if (!our_static) co_return Failed{LinkError::handshake("sin estática de cliente")};

  // The server speaks first, with its id frame; no byte is sent before it arrives or the read
  // budget runs out.
  auto id_frame = co_await within(read_noise_frame(socket), options.read_budget);
  if (!id_frame) co_return Failed{read_timed_out(options.read_budget)};
  if (!*id_frame) co_return Failed{std::move(*id_frame).error()};
  const Bytes& id_bytes = **id_frame;
  // The id must be non-empty, at most SERVER_ID_MAX_LEN bytes and valid UTF-8, since it becomes
  // the store's lookup key and appears in logs and messages.
  if (id_bytes.empty() || id_bytes.size() > SERVER_ID_MAX_LEN) {
    co_return Failed{LinkError::handshake("server_id de longitud inválida")};
  }
  if (!is_valid_utf8(id_bytes)) co_return Failed{LinkError::handshake("server_id no es ASCII")};
  const std::string server_id(as_text(id_bytes));

  auto pinned = store->with([&](std::optional<LinkStore>& s) -> std::optional<PublicKey> {
    if (!s) return std::nullopt;
    return find_pinned_key(*s, server_id);
  });
  // With no trust mode there is nothing to send; the socket closes when the coroutine returns, and
  // the caller sees NotRecognized.
  auto trust = choose_trust_mode(pinned, pairing_code, server_id, local);
  if (!trust) co_return NotRecognized{};

  // The mode byte goes into the prologue, so if the two sides disagree on the mode, the handshake
  // messages fail to decrypt.
  const auto prologue = link_prologue(trust->mode_byte());
  const std::string_view pattern = trust->pattern();
  if (!parse_protocol_name(pattern)) {
    co_return Failed{LinkError::handshake("params: unsupported protocol: " + std::string(pattern))};
  }
  HandshakeConfig config{pattern, true, prologue, *our_static, std::nullopt, std::nullopt};
  // Only pairing uses a PSK; the pinned and first-contact modes run plain XX.
  if (trust->kind == TrustMode::Kind::Pairing) config.psk = trust->psk;
  auto hs = HandshakeState::create(config);
  if (!hs) co_return Failed{LinkError::handshake("init: " + hs.error().text())};

  // The mode is announced in the clear before the handshake, so the server can refuse it with a
  // nonzero status byte before any Noise message is sent.
  const std::uint8_t mode = trust->mode_byte();
  if (auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(&mode, 1), as_tuple(use_awaitable));
      ec) {
    co_return Failed{io_failure(ec)};
  }
  auto status = co_await within(read_status_byte(socket), options.read_budget);
  if (!status) co_return Failed{read_timed_out(options.read_budget)};
  if (!*status) co_return Failed{std::move(*status).error()};
  if (**status != 0) co_return Failed{LinkError::rejected(**status)};

  auto msg1 = hs->write_message({});
  if (!msg1) co_return Failed{LinkError::handshake("msg1: " + msg1.error().text())};
  if (auto sent = co_await write_noise_frame(socket, *msg1); !sent) co_return Failed{sent.error()};

  auto msg2 = co_await within(read_noise_frame(socket), options.read_budget);
  if (!msg2) co_return Failed{read_timed_out(options.read_budget)};
  if (!*msg2) co_return Failed{std::move(*msg2).error()};
  auto payload2 = hs->read_message(**msg2);
  if (!payload2) co_return Failed{LinkError::handshake("msg2: " + payload2.error().text())};
  // A payload larger than the handshake buffer is refused even after it has decrypted.
  if (payload2->size() > HANDSHAKE_BUFFER_LEN) {
    co_return Failed{LinkError::handshake("msg2: payload larger than the handshake buffer")};
  }

  const auto remote = hs->remote_static();
  if (!remote) co_return Failed{LinkError::handshake("sin estática remota")};
  // A key that differs from the pin is reported without sending msg3, so the server never
  // completes the handshake with an unpinned client.
  if (trust->kind == TrustMode::Kind::Pinned && *remote != trust->pinned) {
    // No msg3: the connection closes with the socket.
    co_return IdentityChanged{server_id, local};
  }

  auto msg3 = hs->write_message({});
  if (!msg3) co_return Failed{LinkError::handshake("msg3: " + msg3.error().text())};
  if (auto sent = co_await write_noise_frame(socket, *msg3); !sent) co_return Failed{sent.error()};

  auto transport = hs->into_transport();
  if (!transport) co_return Failed{LinkError::handshake("transport: " + transport.error().text())};

  // Pins the key the handshake proved and the host it came from. It fails if the store is not
  // loaded or pin_server returns an error.
  auto pin_remote = [&]() -> std::optional<Failed> {
    Status pinned_now = store->with([&](std::optional<LinkStore>& s) -> Status {
      if (!s) return Error("almacén de enlaces no cargado");
      return pin_server(*s, server_id, *remote, host);
    });
    if (pinned_now) return std::nullopt;
    return Failed{
        LinkError::handshake("no se pudo fijar la estática: " + pinned_now.error().text())};
  };

  // On first contact the client trusts whatever key answered. A pairing must first be confirmed:
  // in XXpsk3 only the server learns at msg3 whether both sides used the same code, so the key
  // is pinned below, once a message from the server has decrypted.
  if (trust->kind == TrustMode::Kind::FirstContact) {
    // First contact pins the key before login, so a login that fails afterwards still leaves the
    // key pinned.
    if (auto failed = pin_remote()) co_return std::move(*failed);
  }

  auto stream = NoiseStream::create(std::move(socket), std::move(*transport));
  if (!stream) co_return Failed{LinkError::io_text(stream.error().text())};
  FrameHalves halves = split_noise_stream(std::move(*stream));
  auto link = co_await send_login(std::move(halves.reader), std::move(halves.writer), product_name,
                                  client_name);
  if (!link) co_return Failed{LinkError::handshake("login VH cifrado: " + link.error().text())};

  // In pairing, the pin waits for the first decrypted transport message. If the codes differed,
  // the server never sends one, and the attempt fails with the silence text after
  // FRAME_SILENCE_BUDGET.
  if (trust->kind == TrustMode::Kind::Pairing) {
    // The server's heartbeat follows the login within a second. Its bytes are kept for the
    // session, which reads the frame as usual.
    auto first = co_await within(read_first_plaintext(*link->reader), FRAME_SILENCE_BUDGET);
    if (!first) co_return Failed{LinkError::handshake("login VH cifrado: " + wire::silence_text())};
    if (!*first) {
      co_return Failed{LinkError::handshake("login VH cifrado: " + first->error().text())};
    }
    if (auto failed = pin_remote()) co_return std::move(*failed);
    // The heartbeat bytes already read are handed back through the reader, so the session reads
    // that frame as usual.
    link->reader = std::make_unique<ReplayingReader>(std::move(**first), std::move(link->reader));
  }
  co_return Connected{std::move(*link)};
}

}  // namespace

std::uint8_t TrustMode::mode_byte() const {
  switch (kind) {
    case Kind::Pinned:
      return MODE_PINNED;
    case Kind::Pairing:
      return MODE_PAIRING;
    case Kind::FirstContact:
      return MODE_FIRST_CONTACT;
  }
  // Only reached if kind holds a value outside the enum; it falls back to first contact.
  return MODE_FIRST_CONTACT;
}

std::string_view TrustMode::pattern() const {
  return kind == Kind::Pairing ? PATTERN_XXPSK3 : PATTERN_XX;
}

// Precedence is pin, then code, then LAN. A pinned server ignores a pairing code, and a code works
// off the LAN; first contact needs neither and only works on the LAN.
std::optional<TrustMode> choose_trust_mode(const std::optional<PublicKey>& pinned,
                                           const std::optional<std::string>& pairing_code,
                                           std::string_view server_id, bool on_lan) {
  TrustMode mode;
  if (pinned) {
    mode.kind = TrustMode::Kind::Pinned;
    mode.pinned = *pinned;
  } else if (pairing_code) {
    mode.kind = TrustMode::Kind::Pairing;
    mode.psk = derive_pairing_psk(*pairing_code, server_id);
  } else if (on_lan) {
    mode.kind = TrustMode::Kind::FirstContact;
  } else {
    return std::nullopt;
  }
  return mode;
}

// For IPv6, only loopback, fc00::/7 (first byte 0xFC or 0xFD) and v4-mapped local addresses count
// as local. Any other address, including fe80:: link-local, does not.
bool on_lan(const asio::ip::address& address) {
  if (address.is_v4()) return v4_local(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if ((v6.to_bytes()[0] & 0xFE) == 0xFC) return true;
  if (v6.is_v4_mapped()) return v4_local(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return false;
}

asio::awaitable<ConnectOutcome> noise_connect(SharedLinkStore store, std::string host,
                                              std::string product_name, std::string client_name,
                                              std::optional<std::string> pairing_code,
                                              std::uint16_t port, NoiseConnectOptions options) {
  // Each attempt gets its own strand on the caller's executor, so its socket operations and the
  // timers of within are serialised with each other.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = connect_on_strand(std::move(store), std::move(host), std::move(product_name),
                                std::move(client_name), std::move(pairing_code), port, options);
  co_return co_await asio::co_spawn(strand, std::move(task), use_awaitable);
}

}  // namespace tarvellon::noise
