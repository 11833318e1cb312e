#include "phone_sim/server.hpp"

#include "noise/noise_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "device/records.hpp"
#include "lib/frame_io.hpp"
#include "noise/link_params.hpp"
#include "phone_sim/control_line.hpp"
#include "phone_sim/controller.hpp"
#include "phone_sim/key_file.hpp"
#include "phone_sim/log.hpp"
#include "wire/le.hpp"
#include "wire/messages.hpp"

namespace tarvellon::phonesim {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::local::stream_protocol;
using json = nlohmann::json;

constexpr std::chrono::seconds HANDSHAKE_LIMIT{10};
constexpr std::chrono::seconds HEARTBEAT_PERIOD{1};
constexpr unsigned PING_EVERY_HEARTBEATS = 7;
// The client sends nothing between requests (no heartbeat of its own), so a link's reads wait
// without a deadline of their own.
constexpr auto READ_BUDGET = std::chrono::hours(24 * 365);
constexpr std::size_t KEPT_REPORTS = 64;
constexpr std::size_t KEPT_SENDS = 65536;
constexpr std::size_t CTL_LINE_MAX = 64 * 1024;

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::string hex_kind(std::uint8_t k) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", k);
  return buf;
}

std::string vid_pid(std::uint16_t v, std::uint16_t p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x:%04x", v, p);
  return buf;
}

// Nagle off: frames are small and latency-bound. Returns the peer as "address:port".
std::string prepare_tcp(tcp::socket& sock) {
  std::error_code ignore;
  sock.set_option(tcp::no_delay(true), ignore);
  const auto remote = sock.remote_endpoint(ignore);
  return remote.address().to_string() + ":" + std::to_string(remote.port());
}

// A transfer result's byte count.
std::int32_t transferred(std::size_t n) {
  return static_cast<std::int32_t>(n);
}

void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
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

// Hands each accepted socket to `on_accept` until the acceptor is closed.
template <class Acceptor, class OnAccept>
asio::awaitable<void> accept_each(Acceptor& acceptor, OnAccept on_accept) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    on_accept(std::move(sock));
  }
}

// The write half of a Noise link as the frame writer; shutdown closes the sending direction.
class NoiseFrameWriter final : public FrameWriter {
 public:
  explicit NoiseFrameWriter(std::shared_ptr<noise::NoiseWriteHalf> w) : w_(std::move(w)) {}
  asio::awaitable<IoOutcome> write_some(std::span<const std::uint8_t> from) override {
    auto [ec, n] = co_await w_->async_write_some(asio::buffer(from.data(), from.size()),
                                                 as_tuple(use_awaitable));
    co_return IoOutcome{ec, n};
  }
  std::error_code shutdown_send() override {
    std::error_code ec;
    w_->socket().shutdown(asio::socket_base::shutdown_send, ec);
    return ec;
  }

 private:
  std::shared_ptr<noise::NoiseWriteHalf> w_;
};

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

json report_json(const wire::VibrationReport& r) {
  return json{{"token", r.token},   {"id", r.request_id}, {"result", r.result},
              {"levels", r.levels}, {"step", r.step},     {"last", r.last}};
}

json report_json(const wire::LatencyReport& r) {
  return json{
      {"token", r.token},         {"window_ms", r.window_ms}, {"samples", r.sample_count},
      {"median_us", r.median_us}, {"p95_us", r.p95_us},       {"max_us", r.max_us},
      {"rtt_us", r.rtt_us},       {"offset_us", r.offset_us}, {"in_completions", r.in_completions}};
}

json report_json(const wire::ActionReply& r) {
  return json{{"token", r.token}, {"tag", r.request_tag}, {"text", r.text}};
}

}  // namespace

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

  // ---- sending ----------------------------------------------------------------------------

  void enqueue(Link& link, OutItem item) {
    if (silent || link.closed || link.draining) return;
    link.outq.push_back(std::move(item));
    link.wake.cancel();
  }
  void send(Link& link, const Bytes& body) {
    enqueue(link, OutItem{wire::encode_control_frame(body)});
  }
  void send_record(Link& link, std::uint32_t tag, const Bytes& body) {
    enqueue(link, OutItem{wire::encode_record_frame(tag, body)});
  }
  void send_result(Link& link, std::uint64_t our_pointer, std::int32_t status) {
    send(link, wire::build_transfer_result(our_pointer, status, {}));
  }

  asio::awaitable<void> writer_loop(std::shared_ptr<Link> link) {
    for (;;) {
      if (link->closed) co_return;
      if (link->outq.empty()) {
        if (link->draining) {
          sim_log(link->who() + ": closed after the client's half-close");
          link->close_now();
          co_return;
        }
        link->wake.expires_at(Clock::time_point::max());
        co_await link->wake.async_wait(as_tuple(use_awaitable));
        continue;
      }
      OutItem item = std::move(link->outq.front());
      link->outq.pop_front();
      if (item.report_n != 0) {
        sends.push_back({item.token, item.report_n, item.report_seq, monotonic_ns()});
        if (sends.size() > KEPT_SENDS) sends.pop_front();
      }
      const Status st = co_await write_all(*link->writer, item.frame);
      if (!st.ok()) {
        if (!link->closed) sim_log(link->who() + ": write failed: " + st.error().text());
        link->close_now();
        co_return;
      }
    }
  }

  asio::awaitable<void> heartbeat_loop(std::shared_ptr<Link> link) {
    asio::steady_timer t(ex);
    std::uint32_t beats = 0;
    while (!link->closed && !link->draining) {
      t.expires_after(HEARTBEAT_PERIOD);
      co_await t.async_wait(as_tuple(use_awaitable));
      if (link->closed || link->draining || silent || !link->logged_in) continue;
      send(*link, wire::build_heartbeat());
      ++counters["heartbeats"];
      if (++beats % PING_EVERY_HEARTBEATS == 0) {
        Bytes payload(4);
        wire::put_u32(payload, 0, beats);
        send(*link, wire::build_ping(payload));
        ++counters["pings"];
      }
    }
  }

  // ---- links ------------------------------------------------------------------------------

  std::vector<std::shared_ptr<Link>> live_links() const {
    std::vector<std::shared_ptr<Link>> out;
    for (const auto& w : links)
      if (auto l = w.lock(); l && !l->closed) out.push_back(std::move(l));
    return out;
  }

  std::shared_ptr<Link> newest_claiming_link() const {
    std::shared_ptr<Link> best;
    for (auto& l : live_links())
      if (!l->claims.empty() && (!best || l->id > best->id)) best = l;
    return best;
  }

  void release(Link& link, Device& dev, const char* why) {
    link.claims.erase(dev.token);
    if (dev.holder.lock().get() == &link) dev.holder.reset();
    std::erase_if(dev.pending, [&link](const PendingIn& p) {
      auto l = p.link.lock();
      return !l || l.get() == &link;
    });
    sim_log(link.who() + ": device " + hex32(dev.token) + " released (" + why + ")");
  }

  void release_all(Link& link, const char* why) {
    const auto claims = link.claims;
    for (auto token : claims) {
      auto it = devices.find(token);
      if (it != devices.end()) release(link, *it->second, why);
    }
    link.claims.clear();
  }

  asio::awaitable<void> serve_link(std::shared_ptr<Link> link) {
    links.push_back(link);
    std::erase_if(links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
    spawn_task(ex, writer_loop(link), "writer");
    spawn_task(ex, heartbeat_loop(link), "heartbeat");
    for (;;) {
      auto frame = co_await read_wire_frame(*link->reader, READ_BUDGET);
      if (link->closed) break;
      if (!frame.ok()) {
        const bool eof =
            frame.error().text() == asio::error::make_error_code(asio::error::eof).message();
        release_all(*link, eof ? "half-close" : "link ended");
        if (eof) {
          sim_log(link->who() + ": the client closed its sending side");
          link->draining = true;
          link->wake.cancel();
        } else {
          sim_log(link->who() + ": " + frame.error().text());
          link->close_now();
        }
        co_return;
      }
      if (auto* rec = std::get_if<wire::RecordFrame>(&*frame)) {
        sim_log(link->who() + ": record frame from the client (tag " + std::to_string(rec->tag) +
                ") ignored");
        continue;
      }
      handle(link, std::get<wire::ControlFrame>(*frame).body);
    }
    release_all(*link, "link dropped");
  }

  // ---- messages ---------------------------------------------------------------------------

  void send_offer(Link& link) {
    for (auto& [token, dev] : devices) {
      device::DeviceRecord rec;
      rec.vendor_id = dev->spec.vendor_id;
      rec.product_id = dev->spec.product_id;
      rec.meta = dev->spec.meta;
      rec.name = dev->spec.name;
      rec.token = token;
      rec.in_use = dev->live_holder() != nullptr;
      send_record(link, device::DEVICE_RECORD_LEN, device::device_record_frame_body(rec));
    }
    device::ServerRecord srv;
    srv.name = opt.server_name;
    send_record(link, device::SERVER_RECORD_LEN, device::server_record_frame_body(srv));
  }

  // The device a transfer is for, if this link holds it; otherwise the transfer is answered
  // with the failure and the result is null.
  std::shared_ptr<Device> transfer_device(Link& link, std::uint32_t token, std::uint64_t ptr) {
    auto it = devices.find(token);
    if (it == devices.end()) {
      send_result(link, ptr, STATUS_NO_DEVICE);
      return nullptr;
    }
    if (!link.claims.contains(token)) {
      send_result(link, ptr, STATUS_NOT_CLAIMED);
      return nullptr;
    }
    return it->second;
  }

  void handle_claim(const std::shared_ptr<Link>& link, std::uint32_t token) {
    const std::string who = link->who();
    auto it = devices.find(token);
    if (it == devices.end()) {
      sim_log(who + ": claim of unknown token " + hex32(token) + "; granted 0");
      send(*link, wire::build_grant(0));
      return;
    }
    Device& dev = *it->second;
    if (link->claims.contains(token)) {
      // The closing claim at the end of an attachment.
      release(*link, dev, "closing claim");
      return;
    }
    if (auto old = dev.holder.lock(); old && old.get() != link.get()) {
      release(*old, dev, ("taken over by link " + std::to_string(link->id)).c_str());
    }
    dev.holder = link;
    link->claims.insert(token);
    send(*link, wire::build_grant(token));
    ++counters["grants"];
    sim_log(who + ": claim of " + hex32(token) + " granted");
  }

  void handle_control_transfer(Link& link, wire::ByteView body) {
    auto msg = wire::decode_control_transfer(body);
    if (!msg) return;
    const std::uint64_t ptr = msg->header.our_pointer;
    auto dev = transfer_device(link, msg->header.arg, ptr);
    if (!dev) return;
    const Setup setup = Setup::from_bytes(msg->setup);
    const bool was_configured = dev->model.configured();
    ControlReply reply = dev->model.control(setup, msg->out_data, Clock::now());
    ++dev->control;
    ++counters["control_transfers"];
    if (reply.status < 0) {
      ++dev->stalled;
      send_result(link, ptr, reply.status);
    } else if ((setup.request_type & 0x80) != 0) {
      send(link, wire::build_transfer_data(ptr, 0, reply.data));
    } else {
      send_result(link, ptr, transferred(msg->out_data.size()));
    }
    if (dev->model.configured() != was_configured || setup.request == 0x09) {
      sim_log("device " + hex32(dev->token) + ": " +
              (dev->model.configured() ? "configured; announcing" : "unconfigured"));
    }
    dev->wake.cancel();
  }

  void handle_transfer(const std::shared_ptr<Link>& shared, wire::ByteView body) {
    Link& link = *shared;
    auto msg = wire::decode_transfer(body);
    if (!msg) return;
    const std::uint64_t ptr = msg->header.our_pointer;
    auto dev = transfer_device(link, msg->header.arg, ptr);
    if (!dev) return;
    if (msg->transfer_code == wire::TRANSFER_CODE_OUT) {
      const bool was_started = dev->model.started();
      dev->model.out_packet(msg->data, Clock::now());
      ++dev->out;
      ++counters["out_transfers"];
      send_result(link, ptr, transferred(msg->data.size()));
      if (!was_started && dev->model.started())
        sim_log("device " + hex32(dev->token) + ": start command received; input at " +
                std::to_string(opt.rate_hz) + " Hz");
      dev->wake.cancel();
      return;
    }
    if (msg->transfer_code != wire::TRANSFER_CODE_IN) {
      send_result(link, ptr, STATUS_INVALID);
      return;
    }
    const auto ep = static_cast<std::uint8_t>(msg->endpoint | 0x80);
    if (ep == dev->model.gip_in_endpoint()) {
      dev->pending.push_back({shared, ptr, msg->length});
      dev->wake.cancel();
    } else if (dev->model.has_endpoint(ep)) {
      ++dev->idle_in;  // an endpoint that never has data: the transfer just waits
    } else {
      ++dev->stalled;
      send_result(link, ptr, STATUS_STALL);
    }
  }

  // A report that decoded is counted and kept; one that did not is dropped.
  template <class Report>
  void keep_report(KeptReports& kept, const std::optional<Report>& report) {
    if (!report) return;
    kept.recent.push_back(report_json(*report));
    if (kept.recent.size() > KEPT_REPORTS) kept.recent.pop_front();
    ++counters[kept.name];
  }

  void handle(const std::shared_ptr<Link>& link, const Bytes& body_bytes) {
    wire::ByteView body(body_bytes);
    const auto kind = wire::message_kind(body);
    if (!kind) return;
    ++messages_in[*kind];
    const std::string who = link->who();
    if (!link->logged_in) {
      auto login = wire::decode_login(body);
      if (!login) {
        sim_log(who + ": first message is " + hex_kind(*kind) + ", not a login; closing");
        link->close_now();
        return;
      }
      link->logged_in = true;
      link->client_name = login->client_name;
      ++counters["logins"];
      sim_log(who + ": login from \"" + login->product_name + "\" / \"" + login->client_name +
              "\" (version " + hex32(login->version) + ")");
      return;
    }
    switch (*kind) {
      case wire::MSG_GREETING: {
        auto g = wire::decode_greeting(body);
        link->greeted = g.has_value();
        if (g)
          sim_log(who + ": greeting v" + std::to_string(g->version) + " capabilities " +
                  std::to_string(g->capabilities));
        break;
      }
      case wire::MSG_OFFER_REQUEST:
        link->offer_asked = true;
        send_offer(*link);
        sim_log(who + ": offer sent (" + std::to_string(devices.size()) + " device(s))");
        break;
      case wire::MSG_DESCRIPTOR_REQUEST: {
        const auto token = wire::decode_header(body)->arg;
        auto it = devices.find(token);
        if (it == devices.end()) {
          sim_log(who + ": descriptor request for unknown token " + hex32(token));
          break;
        }
        send_record(*link, device::DESCRIPTOR_DUMP_LEN,
                    device::descriptor_dump_frame_body(it->second->model.descriptors().blob()));
        sim_log(who + ": descriptors of " + hex32(token) + " sent");
        break;
      }
      case wire::MSG_CLAIM:
        handle_claim(link, wire::decode_header(body)->arg);
        break;
      case wire::MSG_CONTROL_TRANSFER:
        handle_control_transfer(*link, body);
        break;
      case wire::MSG_TRANSFER:
        handle_transfer(link, body);
        break;
      case wire::MSG_PONG:
        ++counters["pongs"];
        break;
      case wire::MSG_CLOCK_PROBE:
        if (auto probe = wire::decode_clock_probe(body)) {
          send(*link, wire::build_clock_reply({*probe, now_us()}));
          ++counters["clock_probes"];
        }
        break;
      case wire::MSG_VIBRATION_REPORT:
        keep_report(vibration_reports, wire::decode_vibration_report(body));
        break;
      case wire::MSG_LATENCY_REPORT:
        keep_report(latency_reports, wire::decode_latency_report(body));
        break;
      case wire::MSG_ACTION_REPLY:
        keep_report(action_replies, wire::decode_action_reply(body));
        break;
      default:
        ++counters["unknown_messages"];
        break;
    }
  }

  // ---- the controllers' interrupt IN endpoints ---------------------------------------------

  asio::awaitable<void> pump(std::shared_ptr<Device> dev) {
    while (!dev->withdrawn) {
      const auto now = Clock::now();
      dev->model.advance(now);
      while (!dev->pending.empty() && dev->model.has_ready()) {
        PendingIn in = dev->pending.front();
        dev->pending.pop_front();
        auto link = in.link.lock();
        if (!link || link->closed) continue;
        InPacket p = *dev->model.take_ready();
        if (p.data.size() > in.length) p.data.resize(in.length);
        OutItem item{wire::encode_control_frame(
            wire::build_transfer_result(in.our_pointer, transferred(p.data.size()), p.data))};
        if (p.kind == PacketKind::input) {
          item.report_n = p.n;
          item.report_seq = p.data.size() > 2 ? p.data[2] : 0;
          item.token = dev->token;
          ++dev->reports_sent;
        }
        ++dev->in_served;
        ++counters["in_transfers"];
        enqueue(*link, std::move(item));
        send(*link, wire::build_transfer_timing({in.our_pointer, now_us()}));
      }
      const auto due = dev->model.next_due();
      dev->wake.expires_at(due ? *due : Clock::time_point::max());
      co_await dev->wake.async_wait(as_tuple(use_awaitable));
    }
  }

  std::uint32_t add_device(DeviceSpec spec) {
    const std::uint32_t token = next_token++;
    auto dev = std::make_shared<Device>(ex, token, std::move(spec), opt.rate_hz);
    devices[token] = dev;
    spawn_task(ex, pump(dev), "pump");
    sim_log("offering " + dev->spec.meta + " " + dev->spec.name + " (" +
            vid_pid(dev->spec.vendor_id, dev->spec.product_id) + ", descriptors " +
            vid_pid(dev->model.descriptors().vendor_id(), dev->model.descriptors().product_id()) +
            ") as token " + hex32(token));
    return token;
  }

  // ---- accepting --------------------------------------------------------------------------

  std::shared_ptr<Link> make_link(bool is_noise, const std::string& peer) {
    auto link = std::make_shared<Link>(ex);
    link->id = next_link_id++;
    link->noise = is_noise;
    link->peer = peer;
    ++counters[is_noise ? "links_noise" : "links_plain"];
    sim_log(link->who() + (is_noise ? ": encrypted" : ": plain") + " connection from " + peer);
    return link;
  }

  void serve_plain(tcp::socket sock) {
    const std::string peer = prepare_tcp(sock);
    auto shared = std::make_shared<tcp::socket>(std::move(sock));
    auto link = make_link(false, peer);
    link->reader = std::make_unique<StreamFrameReader<tcp::socket>>(shared);
    link->writer = std::make_unique<StreamFrameWriter<tcp::socket>>(shared);
    link->close_sockets = [shared] {
      std::error_code e;
      shared->close(e);
    };
    spawn_task(ex, serve_link(link), "link");
  }

  static asio::awaitable<std::optional<Bytes>> read_noise_frame(tcp::socket& s) {
    std::uint8_t len[2];
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
    Bytes body(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!body.empty()) {
      auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(body), as_tuple(use_awaitable));
      if (ec2) co_return std::nullopt;
    }
    co_return body;
  }

  static asio::awaitable<bool> write_noise_frame(tcp::socket& s, const Bytes& body) {
    Bytes framed{static_cast<std::uint8_t>(body.size() >> 8),
                 static_cast<std::uint8_t>(body.size())};
    framed.insert(framed.end(), body.begin(), body.end());
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(framed), as_tuple(use_awaitable));
    co_return !ec;
  }

  // The status byte for a client's mode byte.
  std::uint8_t status_for_mode(std::uint8_t mode) const {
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
  asio::awaitable<bool> noise_handshake(tcp::socket& s, const std::string& who,
                                        std::optional<noise::TransportState>& out) {
    Bytes sid(opt.server_id.begin(), opt.server_id.end());
    if (!co_await write_noise_frame(s, sid)) co_return false;
    std::uint8_t mode = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), as_tuple(use_awaitable));
    if (ec) {
      sim_log(who + ": no mode byte: " + ec.message());
      co_return false;
    }
    const std::uint8_t status = status_for_mode(mode);
    auto [ec2, n2] =
        co_await asio::async_write(s, asio::buffer(&status, 1), as_tuple(use_awaitable));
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
    auto m1 = co_await read_noise_frame(s);
    if (!m1) co_return false;
    if (auto r = hs->read_message(*m1); !r) {
      sim_log(who + ": msg1: " + r.error().text());
      co_return false;
    }
    auto m2 = hs->write_message({});
    if (!m2 || !co_await write_noise_frame(s, *m2)) co_return false;
    auto m3 = co_await read_noise_frame(s);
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

  asio::awaitable<void> serve_noise(tcp::socket sock, std::string peer) {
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
    link->writer = std::make_unique<NoiseFrameWriter>(wh);
    link->close_sockets = [rh, wh] {
      std::error_code e;
      rh->socket().close(e);
      wh->socket().close(e);
    };
    co_await serve_link(link);
  }

  // ---- control socket ---------------------------------------------------------------------

  json stats_json(bool with_sends) const {
    json j;
    j["counters"] = json(counters);
    json kinds = json::object();
    for (auto [k, n] : messages_in) kinds[hex_kind(k)] = n;
    j["messages_received"] = kinds;
    json devs = json::array();
    for (const auto& [token, dev] : devices) {
      json gip = json::object();
      for (auto [k, n] : dev->model.out_by_type()) gip[hex_kind(k)] = n;
      json rumble = json::array();
      for (const auto& r : dev->model.recent_rumble()) rumble.push_back(hex_bytes(r));
      auto holder = dev->live_holder();
      devs.push_back(json{{"token", token},
                          {"ids", vid_pid(dev->spec.vendor_id, dev->spec.product_id)},
                          {"claimed_by", holder ? json(holder->id) : json(nullptr)},
                          {"configured", dev->model.configured()},
                          {"started", dev->model.started()},
                          {"control_transfers", dev->control},
                          {"stalled", dev->stalled},
                          {"in_served", dev->in_served},
                          {"in_waiting", dev->pending.size()},
                          {"out_transfers", dev->out},
                          {"reports_made", dev->model.reports_made()},
                          {"reports_sent", dev->reports_sent},
                          {"gip_out", gip},
                          {"rumble", rumble}});
    }
    j["devices"] = devs;
    json active = json::array();
    for (const auto& l : live_links())
      active.push_back(json{
          {"id", l->id}, {"noise", l->noise}, {"client", l->client_name}, {"claims", l->claims}});
    j["links"] = active;
    for (const KeptReports* kept : {&vibration_reports, &action_replies, &latency_reports})
      j[kept->name] = json(kept->recent);
    j["silent"] = silent;
    j["server_us"] = now_us();
    j["monotonic_ns"] = monotonic_ns();
    if (with_sends) {
      json s = json::array();
      for (const auto& x : sends)
        s.push_back(json{{"token", x.token}, {"n", x.n}, {"seq", x.seq}, {"ns", x.ns}});
      j["sends"] = s;
    }
    return j;
  }

  // Sends a request built for the first claimed token to the newest link holding a claim.
  template <class Build>
  std::string request_on_claiming_link(const Build& build, const std::string& what) {
    auto link = newest_claiming_link();
    if (!link) return "error no link holds a device";
    send(*link, build(*link->claims.begin()));
    sim_log(link->who() + ": " + what + " sent");
    return "ok link=" + std::to_string(link->id);
  }

  std::string execute(const Command& cmd) {
    if (auto* v = std::get_if<CmdVibrate>(&cmd)) {
      auto build = [v](std::uint32_t claimed) {
        return wire::build_vibration_request({v->token.value_or(claimed), v->id, v->mask, v->levels,
                                              v->on_ms, v->off_ms, v->repeat, v->mode});
      };
      return request_on_claiming_link(build, "vibration request #" + std::to_string(v->id));
    }
    if (auto* a = std::get_if<CmdAction>(&cmd)) {
      auto build = [a](std::uint32_t claimed) {
        return wire::build_action_request(claimed, a->tag, a->text);
      };
      return request_on_claiming_link(build, "action request " + std::to_string(a->tag));
    }
    if (std::holds_alternative<CmdDrop>(cmd)) {
      const auto open = live_links();
      for (const auto& l : open) {
        release_all(*l, "dropped");
        l->close_now();
      }
      sim_log("dropped " + std::to_string(open.size()) + " link(s)");
      return "ok dropped=" + std::to_string(open.size());
    }
    if (auto* s = std::get_if<CmdSilent>(&cmd)) {
      silent = s->on;
      if (silent)
        for (const auto& l : live_links()) l->outq.clear();
      sim_log(silent ? "silent: sending nothing" : "silent off");
      return "ok";
    }
    if (auto* o = std::get_if<CmdOffer>(&cmd)) {
      DeviceSpec spec;
      spec.vendor_id = o->vendor_id;
      spec.product_id = o->product_id;
      if (!o->name.empty()) spec.name = o->name;
      if (!o->meta.empty()) spec.meta = o->meta;
      if (o->file.empty()) {
        spec.descriptors = default_descriptor_set();
      } else {
        auto set = load_descriptor_file(o->file);
        if (!set) return "error " + set.error().text();
        spec.descriptors = std::move(*set);
      }
      const auto token = add_device(std::move(spec));
      // Clients that asked for the offer keep their device list current from new records.
      for (const auto& l : live_links())
        if (l->offer_asked) send_offer(*l);
      return "ok token=" + hex32(token);
    }
    if (auto* w = std::get_if<CmdWithdraw>(&cmd)) {
      auto it = devices.find(w->token);
      if (it == devices.end()) return "error unknown token " + hex32(w->token);
      auto dev = it->second;
      dev->withdrawn = true;
      // A controller pulled out: what waits on it fails as on a real unplug.
      for (auto& p : dev->pending)
        if (auto l = p.link.lock(); l && !l->closed)
          send_result(*l, p.our_pointer, STATUS_NO_DEVICE);
      dev->pending.clear();
      if (auto h = dev->holder.lock()) h->claims.erase(dev->token);
      devices.erase(it);
      dev->wake.cancel();
      sim_log("device " + hex32(w->token) + " withdrawn");
      return "ok";
    }
    if (auto* r = std::get_if<CmdRefuse>(&cmd)) {
      refuse = r->status;
      sim_log(refuse ? "refusing encrypted connections with status " + std::to_string(*refuse)
                     : std::string("no longer refusing"));
      return "ok";
    }
    if (auto* p = std::get_if<CmdPair>(&cmd)) {
      pairing_code = p->code;
      sim_log(pairing_code ? "pairing open" : "pairing closed");
      return "ok";
    }
    if (std::holds_alternative<CmdRekey>(cmd)) {
      auto key = replace_static_key(opt.state_dir);
      if (!key) return "error " + key.error().text();
      static_key = *key;
      const auto pub = noise::x25519_public(static_key);
      sim_log("new identity: static key replaced");
      return "ok public=" + (pub ? key_hex(*pub) : std::string("?"));
    }
    if (auto* s = std::get_if<CmdStats>(&cmd)) return stats_json(s->sends).dump();
    return "error unhandled command";
  }

  asio::awaitable<void> serve_ctl(stream_protocol::socket sock) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, CTL_LINE_MAX),
                                                     '\n', as_tuple(use_awaitable));
      if (ec) co_return;
      std::string line = buf.substr(0, n - 1);
      buf.erase(0, n);
      auto cmd = parse_command(line);
      std::string reply = cmd ? execute(*cmd) : "error " + cmd.error().text();
      reply += '\n';
      auto [ec2, n2] =
          co_await asio::async_write(sock, asio::buffer(reply), as_tuple(use_awaitable));
      if (ec2) co_return;
    }
  }

  // ---- listeners --------------------------------------------------------------------------

  asio::awaitable<void> accept_plain() {
    return accept_each(plain, [this](tcp::socket sock) { serve_plain(std::move(sock)); });
  }

  asio::awaitable<void> accept_noise() {
    return accept_each(encrypted, [this](tcp::socket sock) {
      std::string peer = prepare_tcp(sock);
      spawn_task(ex, serve_noise(std::move(sock), std::move(peer)), "noise");
    });
  }

  asio::awaitable<void> accept_ctl() {
    return accept_each(ctl, [this](stream_protocol::socket sock) {
      spawn_task(ex, serve_ctl(std::move(sock)), "ctl");
    });
  }
};

PhoneServer::PhoneServer(asio::io_context& io, Options options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

PhoneServer::~PhoneServer() = default;

Status PhoneServer::start() {
  Impl& s = *impl_;
  auto key = load_or_create_static_key(s.opt.state_dir);
  if (!key) return std::move(key).error().context("static key");
  s.static_key = *key;
  const auto loopback = asio::ip::address_v4::loopback();
  auto bind = [](auto& acceptor, const auto& endpoint, const std::string& what) -> Status {
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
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
  for (auto& spec : s.opt.devices) s.add_device(spec);
  spawn_task(s.ex, s.accept_plain(), "plain listener");
  spawn_task(s.ex, s.accept_noise(), "noise listener");
  spawn_task(s.ex, s.accept_ctl(), "control listener");
  const auto pub = noise::x25519_public(s.static_key);
  sim_log("listening on 127.0.0.1:" + std::to_string(s.opt.port) + " (plain) and :" +
          std::to_string(noise_port) + " (noise, server_id \"" + s.opt.server_id + "\", key " +
          (pub ? key_hex(*pub).substr(0, 16) + "…" : std::string("?")) + "); control " +
          s.opt.ctl_path);
  return {};
}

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

namespace {

// Exit code 2 of the control client, with its message on standard error.
int ctl_failure(const std::string& what) {
  std::fprintf(stderr, "phone-sim ctl: %s\n", what.c_str());
  return 2;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

int run_ctl_client(const std::string& socket_path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ctl_failure(std::string("socket: ") + std::strerror(errno));
  const FdCloser closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return ctl_failure("socket path too long");
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return ctl_failure(socket_path + ": " + std::strerror(errno));
  const std::string out = line + "\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return ctl_failure(std::string("send: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.empty()) return ctl_failure("no reply");
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return reply.rfind("error", 0) == 0 ? 1 : 0;
}

}  // namespace tarvellon::phonesim
