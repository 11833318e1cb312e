// The simulated phone's shared record, used by the files that make up the server: the listeners
// and lifecycle (server.cpp), the links' sending and reading (link_io.cpp), the session's messages
// and the controllers' IN endpoints (session.cpp), the Noise responder (noise_accept.cpp) and the
// control socket (control.cpp). Everything runs on the one thread that runs the io_context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "noise/handshake.hpp"
#include "noise/link_params.hpp"
#include "phone_link/frame_io.hpp"
#include "phone_sim/control_line.hpp"
#include "phone_sim/controller.hpp"
#include "phone_sim/options.hpp"
#include "phone_sim/server.hpp"
#include "wire/messages.hpp"

namespace tarvellon::phonesim {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::local::stream_protocol;
using json = nlohmann::json;

inline constexpr std::chrono::seconds HANDSHAKE_LIMIT{10};
inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{1};
inline constexpr unsigned PING_EVERY_HEARTBEATS = 7;
// The client sends nothing between requests (no heartbeat of its own), so a link's reads wait
// without a deadline of their own.
inline constexpr auto READ_BUDGET = std::chrono::hours(24 * 365);
inline constexpr std::size_t KEPT_REPORTS = 64;
inline constexpr std::size_t KEPT_SENDS = 65536;
inline constexpr std::size_t CTL_LINE_MAX = 64 * 1024;

struct OutItem {
  Bytes frame;
  std::uint64_t report_n = 0;  // an input report's number; 0 for everything else
  std::uint8_t report_seq = 0;
  std::uint32_t token = 0;
};

struct Link {
  explicit Link(const asio::any_io_executor& ex) : wake(ex) {}
  std::uint64_t id = 0;
  bool noise = false;
  std::string peer;
  std::unique_ptr<FrameReader> reader;
  std::unique_ptr<FrameWriter> writer;
  std::function<void()> close_sockets;
  std::deque<OutItem> outq;
  asio::steady_timer wake;
  bool logged_in = false;
  bool greeted = false;
  bool offer_asked = false;
  bool draining = false;  // the client closed its side: send what is queued, then close
  bool closed = false;
  std::string client_name;
  std::set<std::uint32_t> claims;

  // The prefix of this link's log lines.
  std::string who() const { return "link " + std::to_string(id); }

  void close_now() {
    if (closed) return;
    closed = true;
    outq.clear();
    if (close_sockets) close_sockets();
    wake.cancel();
  }
};

struct PendingIn {
  std::weak_ptr<Link> link;
  std::uint64_t our_pointer = 0;
  std::uint32_t length = 0;
};

struct Device {
  Device(const asio::any_io_executor& ex, std::uint32_t t, DeviceSpec s, unsigned rate)
      : token(t), spec(s), model(std::move(s.descriptors), rate), wake(ex) {}
  std::uint32_t token;
  DeviceSpec spec;
  Controller model;
  std::weak_ptr<Link> holder;
  std::deque<PendingIn> pending;  // interrupt IN transfers on the GIP endpoint, oldest first
  std::uint64_t idle_in = 0;      // IN transfers on endpoints that never carry data
  asio::steady_timer wake;
  bool withdrawn = false;
  std::uint64_t control = 0, stalled = 0, in_served = 0, out = 0, reports_sent = 0;

  // The link holding the device, while it is open.
  std::shared_ptr<Link> live_holder() const {
    auto h = holder.lock();
    return h && !h->closed ? h : nullptr;
  }
};

struct SendStamp {
  std::uint32_t token = 0;
  std::uint64_t n = 0;
  std::uint8_t seq = 0;
  std::uint64_t ns = 0;
};

// The latest reports of one kind; `name` is both their counter and their key in `stats`.
struct KeptReports {
  const char* name;
  std::deque<json> recent;
};

// "0x" and lowercase hex digits without padding ("0x1001"). Never fails.
std::string hex32(std::uint32_t v);
// A message kind as "0x" and two lowercase hex digits ("0x0a"). Never fails.
std::string hex_kind(std::uint8_t k);
// "vvvv:pppp" in lowercase hex. Never fails.
std::string vid_pid(std::uint16_t v, std::uint16_t p);
// Starts `task` on `ex`; an exception ending it is logged as "{name} ended by ...". Never fails.
void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

struct PhoneServer::Impl {
  asio::io_context& io;
  Options opt;
  asio::any_io_executor ex;
  tcp::acceptor plain;
  tcp::acceptor encrypted;
  stream_protocol::acceptor ctl;
  noise::Secret32 static_key;
  std::optional<std::uint8_t> refuse;
  std::optional<std::string> pairing_code;
  bool silent = false;
  const Clock::time_point started_at = Clock::now();
  std::uint64_t next_link_id = 1;
  std::uint32_t next_token = 0x1001;
  std::map<std::uint32_t, std::shared_ptr<Device>> devices;
  std::vector<std::weak_ptr<Link>> links;

  // statistics
  std::map<std::string, std::uint64_t> counters;
  std::map<std::uint8_t, std::uint64_t> messages_in;
  KeptReports vibration_reports{"vibration_reports", {}};
  KeptReports action_replies{"action_replies", {}};
  KeptReports latency_reports{"latency_reports", {}};
  std::deque<SendStamp> sends;

  Impl(asio::io_context& i, Options o)
      : io(i),
        opt(std::move(o)),
        ex(i.get_executor()),
        plain(i),
        encrypted(i),
        ctl(i),
        refuse(opt.refuse),
        pairing_code(opt.pairing_code) {}

  std::uint64_t now_us() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_at).count());
  }

  // ---- sending (link_io.cpp) -----------------------------------------------------------------

  // Queues a frame on an open link unless the phone is silent or the link is draining.
  void enqueue(Link& link, OutItem item);
  void send(Link& link, const Bytes& body);
  void send_record(Link& link, std::uint32_t tag, const Bytes& body);
  void send_result(Link& link, std::uint64_t our_pointer, std::int32_t status);
  asio::awaitable<void> writer_loop(std::shared_ptr<Link> link);
  asio::awaitable<void> heartbeat_loop(std::shared_ptr<Link> link);

  // ---- links (link_io.cpp) -------------------------------------------------------------------

  std::vector<std::shared_ptr<Link>> live_links() const;
  std::shared_ptr<Link> newest_claiming_link() const;
  void release(Link& link, Device& dev, const char* why);
  void release_all(Link& link, const char* why);
  // Reads the link's frames until it ends; starts its writer and heartbeat.
  asio::awaitable<void> serve_link(std::shared_ptr<Link> link);

  // ---- messages and IN endpoints (session.cpp) -----------------------------------------------

  void send_offer(Link& link);
  std::shared_ptr<Device> transfer_device(Link& link, std::uint32_t token, std::uint64_t ptr);
  void handle_claim(const std::shared_ptr<Link>& link, std::uint32_t token);
  void handle_control_transfer(Link& link, wire::ByteView body);
  void handle_transfer(const std::shared_ptr<Link>& shared, wire::ByteView body);
  template <class Report>
  void keep_report(KeptReports& kept, const std::optional<Report>& report);
  void handle(const std::shared_ptr<Link>& link, const Bytes& body_bytes);
  asio::awaitable<void> pump(std::shared_ptr<Device> dev);
  std::uint32_t add_device(DeviceSpec spec);

  // ---- accepting (server.cpp) ----------------------------------------------------------------

  std::shared_ptr<Link> make_link(bool is_noise, const std::string& peer);
  void serve_plain(tcp::socket sock);
  asio::awaitable<void> accept_plain();
  asio::awaitable<void> accept_noise();
  asio::awaitable<void> accept_ctl();

  // ---- the Noise responder (noise_accept.cpp) ------------------------------------------------

  std::uint8_t status_for_mode(std::uint8_t mode) const;
  asio::awaitable<bool> noise_handshake(tcp::socket& s, const std::string& who,
                                        std::optional<noise::TransportState>& out);
  asio::awaitable<void> serve_noise(tcp::socket sock, std::string peer);

  // ---- control socket (control.cpp) ----------------------------------------------------------

  json stats_json(bool with_sends) const;
  template <class Build>
  std::string request_on_claiming_link(const Build& build, const std::string& what);
  std::string execute(const Command& cmd);
  asio::awaitable<void> serve_ctl(stream_protocol::socket sock);
};

}  // namespace tarvellon::phonesim
