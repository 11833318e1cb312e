/*
 * Serves a fake phone for tests on two neighbouring loopback ports. The lower port takes plain
 * framed connections; the one above takes connections that first run a Noise handshake with the
 * phone as responder. Each accepted socket gets a detached coroutine that records what it sees in
 * a PhoneConnection inside the shared State, under State::mu. It answers through a writer shared
 * with an optional heartbeat task. Each connection works from a copy of the configuration taken
 * when it is accepted. Tests read snapshots or poll through the wait_ coroutines, and stop()
 * closes the listeners and shuts down live connections.
 */
#include "support/fake_phone.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <mutex>
#include <set>

#include "host/async/async_mutex.hpp"
#include "noise/handshake.hpp"
#include "noise/link_params.hpp"
#include "noise/noise_stream.hpp"
#include "phone_link/frame_io.hpp"
#include "phone_link/noise_connect.hpp"
#include "phone_link/noise_frame_io.hpp"

namespace tarvellon::test {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

namespace {
// The phone never gives up on a quiet client.
constexpr auto PHONE_READ_BUDGET = std::chrono::hours(24);

noise::Secret32 random_key() {
  noise::Secret32 key;
  (void)noise::random_bytes(key.span());
  return key;
}

// Writes of the heartbeat task and of the answers never interleave.
struct PhoneWriter {
  // Held for a whole batch in send_frames, so frames of one answer go out together and a heartbeat
  // never lands between them.
  async::AsyncMutex mutex;
  std::unique_ptr<FrameWriter> half;
};

// Encodes and writes each frame in turn, stopping at the first failed write and returning its
// status.
asio::awaitable<Status> send_frames(std::shared_ptr<PhoneWriter> writer,
                                    std::vector<wire::WireFrame> frames) {
  auto guard = co_await writer->mutex.lock();
  for (const auto& frame : frames) {
    const auto bytes = wire::encode_frame(frame);
    if (auto st = co_await write_all(*writer->half, bytes); !st) co_return st;
  }
  co_return Status{};
}

// Holds a share of the writer, so it keeps sending after run_connection returns, until a write
// fails or the timer reports an error.
asio::awaitable<void> heartbeats(std::shared_ptr<PhoneWriter> writer,
                                 std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    std::vector<wire::WireFrame> beat{wire::ControlFrame{wire::build_heartbeat()}};
    if (!co_await send_frames(writer, std::move(beat))) co_return;
  }
}

}  // namespace

struct FakePhone::State {
  asio::any_io_executor ex;
  mutable std::mutex mu;
  FakePhoneConfig config;
  // Only ever appended to, so the index a connection was given stays valid for its whole life.
  std::vector<PhoneConnection> conns;
  std::set<int> open;  // a descriptor of each live connection, for stop()
  std::optional<tcp::acceptor> plain;
  std::optional<tcp::acceptor> encrypted;
  std::uint16_t port = 0;

  // Runs `fn` on connection `index` under mu; the connection coroutines change a PhoneConnection
  // only here or in serve under the same lock.
  template <class F>
  void update(std::size_t index, F&& fn) {
    std::lock_guard lock(mu);
    fn(conns[index]);
  }
};

namespace {

using State = FakePhone::State;

// Runs the phone's side of the encrypted opening on `socket`. It sends the server id, reads the
// client's mode byte and answers a status byte, then does the three-message handshake. Returns an
// empty string once `halves` hold the encrypted stream, or else the reason it stopped.
asio::awaitable<std::string> noise_side(std::shared_ptr<State> st, std::size_t index,
                                        tcp::socket& socket, const FakePhoneConfig& cfg,
                                        FrameHalves& halves) {
  // A silent phone reads without ever answering and ends only when that read completes or fails.
  if (cfg.silent) {
    std::uint8_t byte = 0;
    auto [ec, n] =
        co_await asio::async_read(socket, asio::buffer(&byte, 1), as_tuple(use_awaitable));
    co_return "silent: " + ec.message();
  }
  const auto* id = reinterpret_cast<const std::uint8_t*>(cfg.server_id.data());
  if (auto w = co_await noise::write_noise_frame(socket, noise::ByteView(id, cfg.server_id.size()));
      !w) {
    co_return "server_id: " + w.error().to_string();
  }
  std::uint8_t mode = 0;
  if (auto [ec, n] =
          co_await asio::async_read(socket, asio::buffer(&mode, 1), as_tuple(use_awaitable));
      ec) {
    co_return "mode: " + ec.message();
  }
  st->update(index, [&](PhoneConnection& c) { c.mode = mode; });
  // For example, with status 0 and first_contact_status 5, a first-contact client is refused with
  // 5 while other modes get 0.
  const std::uint8_t status = mode == noise::MODE_FIRST_CONTACT && cfg.first_contact_status
                                  ? *cfg.first_contact_status
                                  : cfg.status;
  if (auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(&status, 1), as_tuple(use_awaitable));
      ec) {
    co_return "status: " + ec.message();
  }
  if (status != 0) co_return "refused";

  const auto prologue = noise::link_prologue(mode);
  noise::HandshakeConfig hc;
  // Pairing adds a pre-shared key derived from the pairing code (empty when none is set) and the
  // server id, so both sides need the same code.
  hc.protocol_name = mode == noise::MODE_PAIRING ? noise::PATTERN_XXPSK3 : noise::PATTERN_XX;
  hc.initiator = false;
  hc.prologue = prologue;
  hc.local_static = cfg.static_key;
  if (mode == noise::MODE_PAIRING)
    hc.psk = noise::derive_pairing_psk(cfg.pairing_code.value_or(""), cfg.server_id);
  auto hs = noise::HandshakeState::create(hc);
  if (!hs) co_return "init: " + hs.error().text();

  auto m1 = co_await noise::read_noise_frame(socket);
  if (!m1) co_return "msg1: " + m1.error().to_string();
  if (auto r = hs->read_message(*m1); !r) co_return "msg1: " + r.error().text();
  auto m2 = hs->write_message({});
  if (!m2) co_return "msg2: " + m2.error().text();
  if (auto w = co_await noise::write_noise_frame(socket, *m2); !w)
    co_return "msg2: " + w.error().to_string();
  auto m3 = co_await noise::read_noise_frame(socket);
  if (!m3) co_return "msg3: " + m3.error().to_string();
  // Recorded before the message is checked, so a test can tell that the third message arrived even
  // when it fails to verify.
  st->update(index, [](PhoneConnection& c) { c.msg3_received = true; });
  if (auto r = hs->read_message(*m3); !r) {
    // Answers a failed handshake with a random frame, then drains the socket until the client
    // closes it or the read fails.
    if (cfg.garbage_after_bad_msg3) {
      noise::Bytes garbage(64);
      (void)noise::random_bytes(garbage);
      (void)co_await noise::write_noise_frame(socket, garbage);
      std::uint8_t sink[256];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
        if (ec) break;
      }
    }
    co_return "msg3: " + r.error().text();
  }
  auto transport = hs->into_transport();
  if (!transport) co_return "transport: " + transport.error().text();
  // Takes over the socket, which is why run_connection passes it by reference.
  auto stream = noise::NoiseStream::create(std::move(socket), std::move(*transport));
  if (!stream) co_return "stream: " + stream.error().text();
  halves = split_noise_stream(std::move(*stream));
  co_return std::string();
}

asio::awaitable<std::string> run_connection(std::shared_ptr<State> st, std::size_t index,
                                            tcp::socket socket, bool encrypted,
                                            FakePhoneConfig cfg) {
  FrameHalves halves;
  if (encrypted) {
    std::string failed = co_await noise_side(st, index, socket, cfg, halves);
    if (!failed.empty()) co_return failed;
  } else {
    halves = split_stream(std::move(socket));
  }
  // The first two frames from the client are taken as login and greeting; each is recorded only
  // when it is a control frame.
  auto login = co_await read_wire_frame(*halves.reader, PHONE_READ_BUDGET);
  if (!login) co_return "login: " + login.error().text();
  auto greeting = co_await read_wire_frame(*halves.reader, PHONE_READ_BUDGET);
  if (!greeting) co_return "greeting: " + greeting.error().text();
  st->update(index, [&](PhoneConnection& c) {
    if (auto* f = std::get_if<wire::ControlFrame>(&*login)) c.login = wire::decode_login(f->body);
    if (auto* f = std::get_if<wire::ControlFrame>(&*greeting))
      c.greeting = wire::decode_greeting(f->body);
  });
  // Returning drops both halves, which closes the connection.
  if (cfg.hang_up_after_login) co_return "hung up";

  auto writer = std::make_shared<PhoneWriter>();
  writer->half = std::move(halves.writer);
  if (!cfg.after_login.empty()) {
    if (auto sent = co_await send_frames(writer, cfg.after_login); !sent)
      co_return "send: " + sent.error().text();
  }
  // Detached: it holds the writer and ends on its own once writing fails after the connection is
  // gone.
  if (cfg.heartbeat.count() > 0)
    asio::co_spawn(st->ex, heartbeats(writer, cfg.heartbeat), asio::detached);

  for (;;) {
    auto frame = co_await read_wire_frame(*halves.reader, PHONE_READ_BUDGET);
    if (!frame) {
      (void)writer->half->shutdown_send();
      co_return frame.error().text();
    }
    const auto* control = std::get_if<wire::ControlFrame>(&*frame);
    // Non-control frames are read and dropped without being recorded.
    if (!control) continue;
    st->update(index, [&](PhoneConnection& c) { c.messages.push_back(control->body); });
    if (cfg.answer) {
      auto frames = cfg.answer(control->body);
      if (auto sent = co_await send_frames(writer, std::move(frames)); !sent) {
        co_return "send: " + sent.error().text();
      }
    }
  }
}

asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket socket, bool encrypted) {
  std::size_t index = 0;
  FakePhoneConfig cfg;
  // A descriptor of our own, so stop() never shuts down a number the system already reused.
  const int own = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  {
    std::lock_guard lock(st->mu);
    // The index is this connection's position in conns. It is fixed under the lock together with
    // the config copy used for the connection's whole life.
    index = st->conns.size();
    st->conns.push_back(PhoneConnection{});
    st->conns.back().encrypted = encrypted;
    if (own >= 0) st->open.insert(own);
    cfg = st->config;
  }
  std::string end =
      co_await run_connection(st, index, std::move(socket), encrypted, std::move(cfg));
  // Marked ended only after run_connection returns; wait_for_end, and the early stop in the other
  // waits, look for this.
  std::lock_guard lock(st->mu);
  st->conns[index].ended = true;
  st->conns[index].end = std::move(end);
  // The copy leaves open before it is closed, so stop() never shuts down that number after this
  // close.
  if (own >= 0) {
    st->open.erase(own);
    ::close(own);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st, tcp::acceptor& acceptor,
                                  bool encrypted) {
  for (;;) {
    // Fails once stop() closes the acceptor, which ends the loop.
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    // Each connection runs in its own coroutine, so accepting goes on while earlier connections
    // are served.
    asio::co_spawn(st->ex, serve(st, std::move(socket), encrypted), asio::detached);
  }
}

}  // namespace

FakePhone::FakePhone(asio::any_io_executor ex, FakePhoneConfig config)
    : state_(std::make_shared<State>()) {
  state_->ex = ex;
  state_->config = std::move(config);
  bool fresh_key = true;
  // Only a static key with every byte zero is replaced by a random one.
  for (auto b : state_->config.static_key.view()) fresh_key = fresh_key && b == 0;
  if (fresh_key) state_->config.static_key = random_key();

  // Two neighbouring free ports: the plain one and the next one up.
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // Binds the plain acceptor to a port the system picks and tries the port above it for the
  // encrypted one. For example 40000 and 40001, with port() giving 40000. 65535 has no port above
  // it. A taken neighbour also starts a new attempt, up to 100 of them.
  for (int attempt = 0; attempt < 100 && !state_->encrypted; ++attempt) {
    tcp::acceptor plain(ex, tcp::endpoint(loopback, 0));
    const std::uint16_t port = plain.local_endpoint().port();
    if (port == 65535) continue;
    tcp::acceptor next(ex);
    std::error_code ec;
    next.open(tcp::v4(), ec);
    if (!ec) next.bind(tcp::endpoint(loopback, static_cast<std::uint16_t>(port + 1)), ec);
    if (!ec) next.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    state_->port = port;
    state_->plain.emplace(std::move(plain));
    state_->encrypted.emplace(std::move(next));
  }
  if (!state_->encrypted) throw std::runtime_error("no two neighbouring free ports on 127.0.0.1");
  // The acceptors live in State, and each accept loop holds a share of State, so the acceptors
  // stay alive while a loop runs.
  asio::co_spawn(ex, accept_loop(state_, *state_->plain, false), asio::detached);
  asio::co_spawn(ex, accept_loop(state_, *state_->encrypted, true), asio::detached);
}

FakePhone::~FakePhone() = default;

std::uint16_t FakePhone::port() const {
  return state_->port;
}

std::string FakePhone::address() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}

// Derived from the static key under the lock, since set_static_key can change it.
noise::PublicKey FakePhone::static_public() const {
  std::lock_guard lock(state_->mu);
  return *noise::x25519_public(state_->config.static_key);
}

// Like the other setters, affects only connections accepted afterwards, since serve copies the
// configuration at accept time.
void FakePhone::set_static_key(const noise::Secret32& key) {
  std::lock_guard lock(state_->mu);
  state_->config.static_key = key;
}

void FakePhone::set_status(std::uint8_t status) {
  std::lock_guard lock(state_->mu);
  state_->config.status = status;
}

void FakePhone::set_first_contact_status(std::optional<std::uint8_t> status) {
  std::lock_guard lock(state_->mu);
  state_->config.first_contact_status = status;
}

void FakePhone::set_pairing_code(std::optional<std::string> code) {
  std::lock_guard lock(state_->mu);
  state_->config.pairing_code = std::move(code);
}

// Returns a copy, so the caller reads it without holding the lock.
std::vector<PhoneConnection> FakePhone::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns;
}

// Checks `done` under the lock every 5 ms on the caller's executor until it holds or `limit`
// passes. `done` runs while mu is held, so it must not call back into this object.
asio::awaitable<bool> FakePhone::wait_until(
    std::function<bool(const std::vector<PhoneConnection>&)> done,
    std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (done(state_->conns)) co_return true;
    }
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(use_awaitable);
  }
}

// Stops waiting early when the connection ends, then checks the count again, so an ended
// connection with too few messages gives false.
asio::awaitable<bool> FakePhone::wait_for_messages(std::size_t index, std::size_t count,
                                                   std::chrono::milliseconds limit) {
  std::function<bool(const std::vector<PhoneConnection>&)> done =
      [index, count](const std::vector<PhoneConnection>& conns) {
        return index < conns.size() &&
               (conns[index].messages.size() >= count || conns[index].ended);
      };
  co_await wait_until(done, limit);
  std::lock_guard lock(state_->mu);
  co_return index < state_->conns.size() && state_->conns[index].messages.size() >= count;
}

// Ends early on a finished connection, then reports whether a greeting was recorded.
asio::awaitable<bool> FakePhone::wait_for_login(std::size_t index,
                                                std::chrono::milliseconds limit) {
  std::function<bool(const std::vector<PhoneConnection>&)> done =
      [index](const std::vector<PhoneConnection>& conns) {
        return index < conns.size() && (conns[index].greeting.has_value() || conns[index].ended);
      };
  co_await wait_until(done, limit);
  std::lock_guard lock(state_->mu);
  co_return index < state_->conns.size() && state_->conns[index].greeting.has_value();
}

asio::awaitable<bool> FakePhone::wait_for_end(std::size_t index, std::chrono::milliseconds limit) {
  std::function<bool(const std::vector<PhoneConnection>&)> done =
      [index](const std::vector<PhoneConnection>& conns) {
        return index < conns.size() && conns[index].ended;
      };
  co_return co_await wait_until(done, limit);
}

// Does not wait. Closing the acceptors ends the accept loops. Shutting down each descriptor in
// open makes the pending reads of live connections fail, so each finishes with an end reason.
void FakePhone::stop() {
  std::lock_guard lock(state_->mu);
  std::error_code ignored;
  if (state_->plain) state_->plain->close(ignored);
  if (state_->encrypted) state_->encrypted->close(ignored);
  for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tarvellon::test
