// The Noise responder on the encrypted port: server id, mode byte and status, the handshake
// (XX, or XXpsk3 while pairing is open) within its time limit, then the link over the
// encrypted stream.
#include <asio/experimental/awaitable_operators.hpp>

#include "noise/noise_frame.hpp"
#include "noise/noise_stream.hpp"
#include "phone_sim/key_file.hpp"
#include "phone_sim/log.hpp"
#include "phone_sim/server_impl.hpp"

namespace tarvellon::phonesim {

// The status byte for a client's mode byte.
std::uint8_t PhoneServer::Impl::status_for_mode(std::uint8_t mode) const {
  if (refuse) return *refuse;
  switch (mode) {
    case noise::MODE_PAIRING:
      return pairing_code ? 0 : 2;  // pairing is not open
    case noise::MODE_PINNED:
      return 0;
    case noise::MODE_FIRST_CONTACT:
      return devices.empty() ? 1 : 0;  // needs a controller plugged in
    default:
      return 4;  // a mode this server does not speak
  }
}

// The responder's side up to the transport state; false (with a log line) on any failure.
asio::awaitable<bool> PhoneServer::Impl::noise_handshake(
    tcp::socket& s, const std::string& who, std::optional<noise::TransportState>& out) {
  Bytes sid(opt.server_id.begin(), opt.server_id.end());
  if (!co_await noise::write_noise_frame(s, sid)) co_return false;
  std::uint8_t mode = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), as_tuple(use_awaitable));
  if (ec) {
    sim_log(who + ": no mode byte: " + ec.message());
    co_return false;
  }
  const std::uint8_t status = status_for_mode(mode);
  auto [ec2, n2] = co_await asio::async_write(s, asio::buffer(&status, 1), as_tuple(use_awaitable));
  if (ec2) co_return false;
  if (status != 0) {
    ++counters["refused"];
    sim_log(who + ": mode " + std::to_string(mode) + " refused with status " +
            std::to_string(status));
    co_return false;
  }
  const auto prologue = noise::link_prologue(mode);
  noise::HandshakeConfig cfg;
  cfg.protocol_name = mode == noise::MODE_PAIRING ? noise::PATTERN_XXPSK3 : noise::PATTERN_XX;
  cfg.initiator = false;
  cfg.prologue = prologue;
  cfg.local_static = static_key;
  if (mode == noise::MODE_PAIRING)
    cfg.psk = noise::derive_pairing_psk(*pairing_code, opt.server_id);
  auto hs = noise::HandshakeState::create(cfg);
  if (!hs) {
    sim_log(who + ": " + hs.error().text());
    co_return false;
  }
  auto m1 = co_await noise::read_noise_frame(s);
  if (!m1) co_return false;
  if (auto r = hs->read_message(*m1); !r) {
    sim_log(who + ": msg1: " + r.error().text());
    co_return false;
  }
  auto m2 = hs->write_message({});
  if (!m2 || !co_await noise::write_noise_frame(s, *m2)) co_return false;
  auto m3 = co_await noise::read_noise_frame(s);
  if (!m3) {
    sim_log(who + ": the client left before msg3");
    co_return false;
  }
  if (auto r = hs->read_message(*m3); !r) {
    ++counters["handshakes_failed"];
    sim_log(who + ": msg3: " + r.error().text() +
            (mode == noise::MODE_PAIRING ? " (wrong pairing code?)" : ""));
    co_return false;
  }
  auto transport = hs->into_transport();
  if (!transport) co_return false;
  out.emplace(std::move(*transport));
  const auto& rs = hs->remote_static();
  sim_log(who + ": mode " + std::to_string(mode) + " handshake done; client key " +
          (rs ? key_hex(*rs).substr(0, 16) + "…" : std::string("?")));
  if (mode == noise::MODE_PAIRING) {
    pairing_code.reset();  // a pairing window closes once it has been used
    sim_log(who + ": paired; pairing closed");
  }
  co_return true;
}

asio::awaitable<void> PhoneServer::Impl::serve_noise(tcp::socket sock, std::string peer) {
  using namespace asio::experimental::awaitable_operators;
  // The id the link will get, unless another link opens during the handshake.
  const std::string who = "noise " + std::to_string(next_link_id);
  std::optional<noise::TransportState> transport;
  asio::steady_timer limit(ex, HANDSHAKE_LIMIT);
  auto hs = noise_handshake(sock, who, transport);
  auto first = co_await (std::move(hs) || limit.async_wait(use_awaitable));
  if (first.index() == 1) sim_log(who + ": handshake timed out");
  if (first.index() == 1 || !std::get<0>(first) || !transport) {
    std::error_code ignore;
    sock.close(ignore);
    co_return;
  }
  auto stream = noise::NoiseStream::create(std::move(sock), std::move(*transport));
  if (!stream) {
    sim_log(who + ": " + stream.error().text());
    co_return;
  }
  auto [r, w] = std::move(*stream).split();
  auto rh = std::make_shared<noise::NoiseReadHalf>(std::move(r));
  auto wh = std::make_shared<noise::NoiseWriteHalf>(std::move(w));
  auto link = make_link(true, peer);
  link->reader = std::make_unique<StreamFrameReader<noise::NoiseReadHalf>>(rh);
  link->writer = std::make_unique<StreamFrameWriter<noise::NoiseWriteHalf>>(wh);
  link->close_sockets = [rh, wh] {
    std::error_code e;
    rh->socket().close(e);
    wh->socket().close(e);
  };
  co_await serve_link(link);
}

}  // namespace tarvellon::phonesim
