/*
 * Sets up and tears down the simulated phone. start loads the static key, binds the plain port,
 * the Noise port one above it and the control socket, creates the configured controllers, and
 * spawns one accept loop per listener. Each plain socket becomes a Link whose reader, writer and
 * close hook share that one socket, served by serve_link. Encrypted sockets go through serve_noise
 * first, and control connections to serve_ctl. stop closes the listeners and links and withdraws
 * every device. Small hex formatters and spawn_task, which logs tasks ending by exception,
 * complete the file.
 */
#include "phone_sim/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <cstdio>

#include "phone_sim/key_file.hpp"
#include "phone_sim/log.hpp"
#include "phone_sim/server_impl.hpp"
#include "tools_common/hex.hpp"

namespace tarvellon::phonesim {

namespace {

// Nagle off: frames are small and latency-bound. Returns the peer as "address:port".
std::string prepare_tcp(tcp::socket& sock) {
  std::error_code ignore;
  sock.set_option(tcp::no_delay(true), ignore);
  const auto remote = sock.remote_endpoint(ignore);
  return remote.address().to_string() + ":" + std::to_string(remote.port());
}

// Hands each accepted socket to `on_accept` until the acceptor is closed.
template <class Acceptor, class OnAccept>
asio::awaitable<void> accept_each(Acceptor& acceptor, OnAccept on_accept) {
  for (;;) {
    // While the acceptor is open, an accept error is skipped and the loop accepts again. The loop
    // ends only once the acceptor has been closed, as stop does.
    auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    on_accept(std::move(sock));
  }
}

}  // namespace

std::string hex32(std::uint32_t v) {
  char buf[16];
  // 16 bytes hold "0x", up to eight digits and the terminator.
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::string hex_kind(std::uint8_t k) {
  char buf[8];
  // 8 bytes hold "0x", two digits and the terminator.
  std::snprintf(buf, sizeof buf, "0x%02x", k);
  return buf;
}

std::string vid_pid(std::uint16_t v, std::uint16_t p) {
  return tools::hex4(v) + ":" + tools::hex4(p);
}

void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  // The handler runs when the task finishes. A normal end is silent. An exception is logged under
  // `name` and not rethrown, so it does not leave the handler.
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      sim_log(name + " ended by an exception: " + x.what());
    } catch (...) {
      sim_log(name + " ended by an unknown exception");
    }
  });
}

std::shared_ptr<Link> PhoneServer::Impl::make_link(bool is_noise, const std::string& peer) {
  auto link = std::make_shared<Link>(ex);
  // Ids start at 1 and only grow; newest_claiming_link relies on that order.
  link->id = next_link_id++;
  link->noise = is_noise;
  link->peer = peer;
  ++counters[is_noise ? "links_noise" : "links_plain"];
  sim_log(link->who() + (is_noise ? ": encrypted" : ": plain") + " connection from " + peer);
  return link;
}

void PhoneServer::Impl::serve_plain(tcp::socket sock) {
  const std::string peer = prepare_tcp(sock);
  // The reader, the writer and the close hook share one socket through shared_ptr, so it lives as
  // long as any of them.
  auto shared = std::make_shared<tcp::socket>(std::move(sock));
  auto link = make_link(false, peer);
  link->reader = std::make_unique<StreamFrameReader<tcp::socket>>(shared);
  link->writer = std::make_unique<StreamFrameWriter<tcp::socket>>(shared);
  link->close_sockets = [shared] {
    std::error_code e;
    shared->close(e);
  };
  // serve_plain returns at once; the link runs as its own task.
  spawn_task(ex, serve_link(link), "link");
}

asio::awaitable<void> PhoneServer::Impl::accept_plain() {
  return accept_each(plain, [this](tcp::socket sock) { serve_plain(std::move(sock)); });
}

asio::awaitable<void> PhoneServer::Impl::accept_noise() {
  return accept_each(encrypted, [this](tcp::socket sock) {
    std::string peer = prepare_tcp(sock);
    // The peer text is read before the socket is moved into serve_noise.
    spawn_task(ex, serve_noise(std::move(sock), std::move(peer)), "noise");
  });
}

asio::awaitable<void> PhoneServer::Impl::accept_ctl() {
  return accept_each(ctl, [this](stream_protocol::socket sock) {
    spawn_task(ex, serve_ctl(std::move(sock)), "ctl");
  });
}

PhoneServer::PhoneServer(asio::io_context& io, Options options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

PhoneServer::~PhoneServer() = default;

Status PhoneServer::start() {
  Impl& s = *impl_;
  // The key is loaded first, so a key failure returns before anything is bound.
  auto key = load_or_create_static_key(s.opt.state_dir);
  if (!key) return std::move(key).error().context("static key");
  s.static_key = *key;
  const auto loopback = asio::ip::address_v4::loopback();
  auto bind = [](auto& acceptor, const auto& endpoint, const std::string& what) -> Status {
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address is set only for the TCP listeners, letting a restart bind the port while
    // earlier connections linger in TIME_WAIT.
    if (!ec && std::is_same_v<std::decay_t<decltype(endpoint)>, tcp::endpoint>)
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(what + ": " + ec.message());
    return {};
  };
  if (auto st =
          bind(s.plain, tcp::endpoint(loopback, s.opt.port), "port " + std::to_string(s.opt.port));
      !st)
    return st;
  // parse_options caps the port at 65534, so port + 1 cannot wrap.
  const auto noise_port = static_cast<std::uint16_t>(s.opt.port + 1);
  if (auto st = bind(s.encrypted, tcp::endpoint(loopback, noise_port),
                     "port " + std::to_string(noise_port));
      !st)
    return st;
  // A socket left by an earlier run is replaced; any other file at that path is not touched.
  if (struct stat old{}; ::lstat(s.opt.ctl_path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode))
    ::unlink(s.opt.ctl_path.c_str());
  if (auto st = bind(s.ctl, stream_protocol::endpoint(s.opt.ctl_path), s.opt.ctl_path); !st)
    return st;
  // The control socket drives the phone: only its owner may connect.
  ::chmod(s.opt.ctl_path.c_str(), 0600);
  // The controllers exist before any accept loop has run, so the first client already sees them in
  // the offer.
  for (auto& spec : s.opt.devices) s.add_device(spec);
  spawn_task(s.ex, s.accept_plain(), "plain listener");
  spawn_task(s.ex, s.accept_noise(), "noise listener");
  spawn_task(s.ex, s.accept_ctl(), "control listener");
  // Only the first 16 hex digits of the public key are logged.
  const auto pub = noise::x25519_public(s.static_key);
  sim_log("listening on 127.0.0.1:" + std::to_string(s.opt.port) + " (plain) and :" +
          std::to_string(noise_port) + " (noise, server_id \"" + s.opt.server_id + "\", key " +
          (pub ? key_hex(*pub).substr(0, 16) + "…" : std::string("?")) + "); control " +
          s.opt.ctl_path);
  return {};
}

// Closing the acceptors ends their accept loops. close_now clears each live link's queue and
// closes its sockets. Each device is marked withdrawn and its timer cancelled, which wakes any
// task waiting on it.
void PhoneServer::stop() {
  Impl& s = *impl_;
  std::error_code ignore;
  s.plain.close(ignore);
  s.encrypted.close(ignore);
  if (s.ctl.is_open()) {
    s.ctl.close(ignore);
    ::unlink(s.opt.ctl_path.c_str());
  }
  for (const auto& l : s.live_links()) l->close_now();
  for (auto& [token, dev] : s.devices) {
    dev->withdrawn = true;
    dev->wake.cancel();
  }
}
}  // namespace tarvellon::phonesim
