#include "usbip_tool/host.hpp"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/descriptor_tree.hpp"
#include "protocol/pending_transfers.hpp"
#include "protocol/usbip_header.hpp"
#include "usbip_tool/cli.hpp"
#include "usbip_tool/descriptors.hpp"
#include "usbip_tool/report_log.hpp"
#include "usbip_tool/state.hpp"

namespace tarvellon::usbip_tool {
namespace {

using namespace tarvellon::protocol;
using namespace std::chrono_literals;
using asio::awaitable;
using local_socket = asio::local::stream_protocol::socket;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint32_t DEFAULT_UNLINK_EVERY = 500;
constexpr std::uint32_t URB_DIR_IN = 0x0200;  // transfer flag of an IN transfer, as Linux sets it
constexpr auto TRANSFER_TIMEOUT = 5s;
constexpr auto ERROR_RETRY_DELAY = 10ms;
constexpr std::size_t MAX_OUT_TRANSFER = 4096;
constexpr int ENUMERATION_ATTEMPTS = 3;
constexpr auto ENUMERATION_RETRY_DELAY = 500ms;
constexpr std::size_t MAX_CONTROL_REQUEST = 1 << 16;

using Setup = std::array<std::uint8_t, 8>;

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Completion {
  std::int32_t status = 0;
  std::int32_t actual_length = 0;
  std::vector<std::uint8_t> data;
};

// A transfer someone awaits: its timer is the deadline and is cancelled by the completion.
struct Waiter {
  explicit Waiter(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::optional<Completion> result;
};

enum class Kind { Awaited, InterruptIn, OutNoWait };

struct Pending {
  Kind kind = Kind::Awaited;
  std::uint32_t direction = USBIP_DIR_IN;
  std::uint32_t ep = 0;
  std::int32_t length = 0;
  bool cancelled = false;  // unlinked: a late completion is dropped, as a real driver does
  std::shared_ptr<Waiter> waiter;
};

struct Counters {
  std::string state = "enumerating";
  std::vector<std::string> enumeration;
  std::uint64_t enumeration_attempts = 0;
  std::uint64_t announces = 0;
  std::uint64_t starts_sent = 0;
  std::uint64_t empty_completions = 0;
  std::uint64_t unlinks = 0;
  std::uint64_t late_completions = 0;
  std::uint64_t out_transfers = 0;
  std::uint64_t errors = 0;
  std::string last_error;
};

class Host {
 public:
  Host(asio::io_context& io, int tcp_fd, int control_fd, HostConfig config)
      : io_(io),
        sock_(io),
        control_(io),
        signals_(io, SIGTERM, SIGINT),
        stop_timer_(io),
        config_(std::move(config)),
        devid_((config_.device.busnum << 16) | (config_.device.devnum & 0xFFFFu)) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    sock_.assign(addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), tcp_fd);
    control_.assign(asio::local::stream_protocol(), control_fd);
  }

  void start() {
    signals_.async_wait([this](const asio::error_code& ec, int signal) {
      if (!ec) finish("ended by signal " + std::to_string(signal));
    });
    asio::co_spawn(io_, read_loop(), asio::detached);
    asio::co_spawn(io_, control_loop(), asio::detached);
    asio::co_spawn(io_, enumerate(), asio::detached);
  }

 private:
  void log(const std::string& text) {
    std::fprintf(stderr, "usbip host (port %u): %s\n", config_.port, text.c_str());
    std::fflush(stderr);
  }

  void note_error(const std::string& text) {
    ++counters_.errors;
    counters_.last_error = text;
    log("error: " + text);
  }

  // Closes the connection (the device is released) and removes the port's files; the process
  // stops shortly after, once pending replies on the control socket are written.
  void finish(const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    counters_.state = "closed";
    log(reason);
    remove_port_files(config_.state_dir, config_.port);
    asio::error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_both, ec);
    sock_.close(ec);
    control_.close(ec);
    signals_.cancel(ec);
    for (auto& [seq, p] : pending_) {
      if (p.waiter) p.waiter->timer.cancel();
    }
    stop_timer_.expires_after(200ms);
    stop_timer_.async_wait([this](const asio::error_code&) { io_.stop(); });
  }

  // ---- writing -------------------------------------------------------------------------------

  void enqueue(std::vector<std::uint8_t> bytes) {
    if (closing_) return;
    write_queue_.push_back(std::move(bytes));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(io_, write_loop(), asio::detached);
    }
  }

  awaitable<void> write_loop() {
    while (!write_queue_.empty() && !closing_) {
      auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(write_queue_.front()), nothrow);
      if (ec) {
        finish("write failed: " + ec.message());
        break;
      }
      write_queue_.pop_front();
    }
    writing_ = false;
  }

  std::uint32_t take_seqnum() {
    std::uint32_t seq = 0;
    do {
      seq = next_seqnum_++;
      if (next_seqnum_ >= INJECTED_SEQNUM_BASE) next_seqnum_ = 1;
    } while (pending_.contains(seq) || unlinks_.contains(seq));
    return seq;
  }

  std::uint32_t submit(Pending pending, const Setup& setup, std::span<const std::uint8_t> out_data,
                       std::int32_t interval) {
    const std::uint32_t seq = take_seqnum();
    UsbipHeader h;
    h.seqnum = seq;
    h.devid = devid_;
    h.direction = pending.direction;
    h.ep = pending.ep;
    CmdSubmit s;
    s.transfer_flags = pending.direction == USBIP_DIR_IN ? URB_DIR_IN : 0;
    s.transfer_buffer_length = pending.length;
    s.interval = interval;
    s.setup = setup;
    h.body = s;
    std::vector<std::uint8_t> bytes(USBIP_HEADER_SIZE + out_data.size());
    write_usbip_header(h, std::span<std::uint8_t, USBIP_HEADER_SIZE>(bytes.data(), USBIP_HEADER_SIZE));
    std::copy(out_data.begin(), out_data.end(), bytes.begin() + USBIP_HEADER_SIZE);
    pending_.emplace(seq, std::move(pending));
    enqueue(std::move(bytes));
    return seq;
  }

  void unlink(std::uint32_t target) {
    auto it = pending_.find(target);
    if (it == pending_.end() || it->second.cancelled || closing_) return;
    it->second.cancelled = true;
    const std::uint32_t seq = take_seqnum();
    UsbipHeader h;
    h.seqnum = seq;
    h.devid = devid_;
    h.direction = it->second.direction;
    h.ep = it->second.ep;
    h.body = CmdUnlink{target};
    const auto bytes = encode_usbip_header(h);
    unlinks_.emplace(seq, target);
    ++counters_.unlinks;
    enqueue(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  // Submits one transfer and waits for its completion at most TRANSFER_TIMEOUT; an overdue
  // transfer is unlinked.
  awaitable<Result<Completion>> transfer(const std::string& name, Pending pending,
                                         const Setup& setup, std::span<const std::uint8_t> out) {
    auto waiter = std::make_shared<Waiter>(io_);
    waiter->timer.expires_after(TRANSFER_TIMEOUT);
    pending.kind = Kind::Awaited;
    pending.waiter = waiter;
    const std::uint32_t seq = submit(std::move(pending), setup, out, 0);
    co_await waiter->timer.async_wait(nothrow);
    if (!waiter->result) {
      if (closing_) co_return Error("connection closed").context(name);
      unlink(seq);
      co_return Error("no completion in 5 s").context(name);
    }
    if (waiter->result->status < 0) {
      co_return Error("status " + std::to_string(waiter->result->status)).context(name);
    }
    co_return std::move(*waiter->result);
  }

  awaitable<Result<Completion>> control(const std::string& name, const Setup& setup) {
    Pending p;
    p.direction = (setup[0] & 0x80) != 0 ? USBIP_DIR_IN : USBIP_DIR_OUT;
    p.ep = 0;
    p.length = setup[6] | (setup[7] << 8);
    auto done = co_await transfer(name, std::move(p), setup, {});
    if (done) counters_.enumeration.push_back(name);
    co_return done;
  }

  // ---- enumeration ---------------------------------------------------------------------------

  awaitable<void> enumerate() {
    for (int attempt = 1;; ++attempt) {
      ++counters_.enumeration_attempts;
      Status done = co_await enumerate_once();
      if (closing_) co_return;
      if (done) break;
      note_error("enumeration: " + done.error().text());
      // A host retries a device that fails to enumerate a few times, then gives up on it
      // while the port stays in use.
      if (attempt == ENUMERATION_ATTEMPTS) {
        counters_.state = "failed";
        co_return;
      }
      asio::steady_timer pause(io_, ENUMERATION_RETRY_DELAY);
      co_await pause.async_wait(nothrow);
      if (closing_) co_return;
    }
    counters_.state = "configured";
    configured_ = true;
    log("configured; interrupt IN endpoint " + std::to_string(endpoints_.in.address));
    submit_interrupt_in();
    submit_interrupt_in();
  }

  // GET_DESCRIPTOR device (64, then 18 bytes), configuration (9 bytes, then all of it), then
  // SET_CONFIGURATION, as a host driver stack enumerates a full-speed device.
  awaitable<Status> enumerate_once() {
    auto dev64 = co_await control("GET_DESCRIPTOR(device, 64)", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x40, 0});
    if (!dev64) co_return dev64.error();
    if (dev64->data.size() < 8 || dev64->data[1] != 0x01) {
      co_return Error("the first device descriptor read is not a device descriptor");
    }
    auto dev = co_await control("GET_DESCRIPTOR(device, 18)", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x12, 0});
    if (!dev) co_return dev.error();
    if (dev->data.size() != 18 || dev->data[0] != 18 || dev->data[1] != 0x01) {
      co_return Error("device descriptor of " + std::to_string(dev->data.size()) + " bytes is malformed");
    }
    auto head = co_await control("GET_DESCRIPTOR(configuration, 9)",
                                 {0x80, 0x06, 0x00, 0x02, 0, 0, 0x09, 0});
    if (!head) co_return head.error();
    if (head->data.size() < 9 || head->data[1] != 0x02) {
      co_return Error("configuration descriptor head is malformed");
    }
    const std::uint16_t total = static_cast<std::uint16_t>(head->data[2] | (head->data[3] << 8));
    if (total < 9) co_return Error("wTotalLength " + std::to_string(total) + " is too small");
    auto config = co_await control(
        "GET_DESCRIPTOR(configuration, " + std::to_string(total) + ")",
        {0x80, 0x06, 0x00, 0x02, 0, 0, static_cast<std::uint8_t>(total & 0xFF),
         static_cast<std::uint8_t>(total >> 8)});
    if (!config) co_return config.error();
    if (config->data.size() != total) {
      co_return Error("configuration set of " + std::to_string(config->data.size()) +
                      " bytes, wTotalLength " + std::to_string(total));
    }
    std::vector<std::uint8_t> blob = dev->data;
    blob.insert(blob.end(), config->data.begin(), config->data.end());
    auto tree = parse_descriptor_tree(blob);
    if (!tree) co_return Error(wire_error_text(tree.error()));
    auto eps = interrupt_endpoints(config->data);
    if (!eps) co_return eps.error();
    endpoints_ = *eps;
    const std::uint8_t value = tree->bConfigurationValue;
    auto set = co_await control("SET_CONFIGURATION(" + std::to_string(value) + ")",
                                {0x00, 0x09, value, 0, 0, 0, 0, 0});
    if (!set) co_return set.error();
    co_return Status{};
  }

  // ---- interrupt IN --------------------------------------------------------------------------

  void submit_interrupt_in() {
    if (closing_) return;
    Pending p;
    p.kind = Kind::InterruptIn;
    p.direction = USBIP_DIR_IN;
    p.ep = endpoints_.in.number();
    p.length = endpoints_.in.max_packet;
    in_flight_.push_back(submit(std::move(p), Setup{}, {}, endpoints_.in.interval));
  }

  awaitable<void> resubmit_later() {
    asio::steady_timer timer(io_, ERROR_RETRY_DELAY);
    co_await timer.async_wait(nothrow);
    submit_interrupt_in();
  }

  void on_interrupt_in(std::uint32_t seq, std::int32_t status, std::span<const std::uint8_t> data,
                       std::uint64_t t_ns) {
    for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
      if (*it == seq) {
        in_flight_.erase(it);
        break;
      }
    }
    if (closing_) return;
    if (status < 0) {
      note_error("interrupt IN transfer ended with status " + std::to_string(status));
      asio::co_spawn(io_, resubmit_later(), asio::detached);
      return;
    }
    if (data.empty()) {
      ++counters_.empty_completions;
    } else {
      reports_.add(data, t_ns);
      // A GIP announce (type 0x02, system message) waits for the host to start the pad.
      if (data.size() >= 4 && data[0] == 0x02 && (data[1] & 0x20) != 0) {
        ++counters_.announces;
        send_start();
      }
    }
    submit_interrupt_in();
    if (config_.unlink_every > 0 && ++since_unlink_ >= config_.unlink_every && !in_flight_.empty()) {
      since_unlink_ = 0;
      const std::uint32_t oldest = in_flight_.front();
      in_flight_.pop_front();
      unlink(oldest);
      submit_interrupt_in();
    }
  }

  std::uint8_t next_gip_seq() {
    if (++gip_seq_ == 0) gip_seq_ = 1;
    return gip_seq_;
  }

  void send_start() {
    if (endpoints_.out.address == 0) {
      note_error("announce received but the device has no interrupt OUT endpoint");
      return;
    }
    const std::array<std::uint8_t, 5> start = {0x05, 0x20, next_gip_seq(), 0x01, 0x00};
    Pending p;
    p.kind = Kind::OutNoWait;
    p.direction = USBIP_DIR_OUT;
    p.ep = endpoints_.out.number();
    p.length = static_cast<std::int32_t>(start.size());
    submit(std::move(p), Setup{}, start, endpoints_.out.interval);
    ++counters_.starts_sent;
  }

  // ---- reading -------------------------------------------------------------------------------

  void protocol_error(const std::string& text) {
    note_error(text);
    finish("protocol error: " + text);
  }

  awaitable<void> read_loop() {
    std::array<std::uint8_t, USBIP_HEADER_SIZE> head{};
    std::vector<std::uint8_t> data;
    while (!closing_) {
      auto [ec, n] = co_await asio::async_read(sock_, asio::buffer(head), nothrow);
      if (ec) {
        finish(ec == asio::error::eof ? "connection closed by the server"
                                      : "read failed: " + ec.message());
        co_return;
      }
      auto h = decode_usbip_reply(head);
      if (!h) co_return protocol_error(wire_error_text(h.error()));
      if (const auto* u = std::get_if<RetUnlink>(&h->body)) {
        on_ret_unlink(h->seqnum, u->status);
        continue;
      }
      const RetSubmit& r = std::get<RetSubmit>(h->body);
      auto it = pending_.find(h->seqnum);
      if (it == pending_.end()) {
        co_return protocol_error("RET_SUBMIT for seqnum " + std::to_string(h->seqnum) +
                                 ", which is not pending");
      }
      Pending p = std::move(it->second);
      pending_.erase(it);
      std::size_t length = 0;
      if (p.direction == USBIP_DIR_IN && r.status >= 0 && r.actual_length > 0) {
        if (r.actual_length > p.length) {
          co_return protocol_error("RET_SUBMIT " + std::to_string(h->seqnum) + " carries " +
                                   std::to_string(r.actual_length) + " bytes for a buffer of " +
                                   std::to_string(p.length));
        }
        length = static_cast<std::size_t>(r.actual_length);
      }
      data.resize(length);
      if (length > 0) {
        auto [dec, dn] = co_await asio::async_read(sock_, asio::buffer(data), nothrow);
        if (dec) {
          finish("connection ended inside IN data");
          co_return;
        }
      }
      complete(h->seqnum, std::move(p), r, data, monotonic_ns());
    }
  }

  void complete(std::uint32_t seq, Pending p, const RetSubmit& r,
                std::span<const std::uint8_t> data, std::uint64_t t_ns) {
    if (p.cancelled) {
      ++counters_.late_completions;
      return;
    }
    switch (p.kind) {
      case Kind::Awaited:
        p.waiter->result = Completion{r.status, r.actual_length, {data.begin(), data.end()}};
        p.waiter->timer.cancel();
        break;
      case Kind::OutNoWait:
        if (r.status < 0) {
          note_error("OUT transfer ended with status " + std::to_string(r.status));
        } else {
          ++counters_.out_transfers;
        }
        break;
      case Kind::InterruptIn:
        on_interrupt_in(seq, r.status, data, t_ns);
        break;
    }
  }

  void on_ret_unlink(std::uint32_t seq, std::int32_t status) {
    auto it = unlinks_.find(seq);
    if (it == unlinks_.end()) {
      note_error("RET_UNLINK for seqnum " + std::to_string(seq) + ", which was never sent");
      return;
    }
    const std::uint32_t target = it->second;
    unlinks_.erase(it);
    // A non-zero status says the transfer was taken back and no RET_SUBMIT follows; status 0
    // says its RET_SUBMIT has come or will come, and that one is dropped when it does.
    if (status != 0) {
      auto p = pending_.find(target);
      if (p != pending_.end() && p->second.cancelled) pending_.erase(p);
    }
  }

  // ---- control socket ------------------------------------------------------------------------

  awaitable<void> control_loop() {
    while (!closing_) {
      auto [ec, conn] = co_await control_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, serve_control(std::move(conn)), asio::detached);
    }
  }

  nlohmann::json stats_json(bool times, bool reports) const {
    nlohmann::json j = {
        {"port", config_.port},
        {"pid", static_cast<int>(::getpid())},
        {"state", counters_.state},
        {"remote", config_.host + ":" + std::to_string(config_.tcp_port)},
        {"busid", config_.device.busid},
        {"enumeration", counters_.enumeration},
        {"enumeration_attempts", counters_.enumeration_attempts},
        {"in_endpoint", endpoints_.in.address},
        {"out_endpoint", endpoints_.out.address},
        {"reports", reports_.count()},
        {"announces", counters_.announces},
        {"starts_sent", counters_.starts_sent},
        {"empty_completions", counters_.empty_completions},
        {"unlinks", counters_.unlinks},
        {"late_completions", counters_.late_completions},
        {"out_transfers", counters_.out_transfers},
        {"outstanding_in", in_flight_.size()},
        {"errors", counters_.errors},
        {"last_error", counters_.last_error},
        {"last_report", to_hex(reports_.last())},
        {"first_report_ns", reports_.first_ns()},
        {"last_report_ns", reports_.last_ns()},
    };
    if (times) {
      j["times_first"] = reports_.times_first_index();
      j["times_ns"] = reports_.times();
    }
    if (reports) {
      j["reports_first"] = reports_.reports_first_index();
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : reports_.reports()) list.push_back(to_hex(r));
      j["recent_reports"] = std::move(list);
    }
    return j;
  }

  awaitable<nlohmann::json> send_out(const nlohmann::json& request) {
    if (!configured_) co_return nlohmann::json{{"ok", false}, {"error", "device not configured"}};
    if (endpoints_.out.address == 0) {
      co_return nlohmann::json{{"ok", false}, {"error", "the device has no interrupt OUT endpoint"}};
    }
    if (!request.contains("hex") || !request["hex"].is_string()) {
      co_return nlohmann::json{{"ok", false}, {"error", "no hex data"}};
    }
    auto data = parse_hex(request["hex"].get<std::string>());
    if (!data) co_return nlohmann::json{{"ok", false}, {"error", data.error().text()}};
    if (data->size() > MAX_OUT_TRANSFER) {
      co_return nlohmann::json{{"ok", false}, {"error", "more than 4096 bytes"}};
    }
    Pending p;
    p.direction = USBIP_DIR_OUT;
    p.ep = endpoints_.out.number();
    p.length = static_cast<std::int32_t>(data->size());
    auto done = co_await transfer("OUT transfer", std::move(p), Setup{}, *data);
    if (!done) {
      note_error(done.error().text());
      co_return nlohmann::json{{"ok", false}, {"error", done.error().text()}};
    }
    ++counters_.out_transfers;
    co_return nlohmann::json{{"ok", true},
                             {"endpoint", endpoints_.out.address},
                             {"status", done->status},
                             {"actual_length", done->actual_length}};
  }

  awaitable<void> serve_control(local_socket conn) {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(
        conn, asio::dynamic_buffer(buf, MAX_CONTROL_REQUEST), '\n', nothrow);
    if (ec) co_return;
    const auto request = nlohmann::json::parse(buf.substr(0, n), nullptr, false);
    nlohmann::json reply;
    const std::string op = request.is_object() && request.contains("op") && request["op"].is_string()
                               ? request["op"].get<std::string>()
                               : std::string();
    if (op == "stats") {
      reply = {{"ok", true},
               {"stats", stats_json(request.value("times", false), request.value("reports", false))}};
    } else if (op == "send") {
      reply = co_await send_out(request);
    } else if (op == "detach") {
      finish("detached");
      reply = {{"ok", true}, {"port", config_.port}};
    } else {
      reply = {{"ok", false}, {"error", "unknown request"}};
    }
    const std::string text = reply.dump() + "\n";
    co_await asio::async_write(conn, asio::buffer(text), nothrow);
    asio::error_code ignored;
    conn.close(ignored);
  }

  asio::io_context& io_;
  asio::ip::tcp::socket sock_;
  asio::local::stream_protocol::acceptor control_;
  asio::signal_set signals_;
  asio::steady_timer stop_timer_;
  HostConfig config_;
  std::uint32_t devid_;
  bool closing_ = false;
  bool configured_ = false;
  bool writing_ = false;
  std::deque<std::vector<std::uint8_t>> write_queue_;
  std::uint32_t next_seqnum_ = 1;
  std::unordered_map<std::uint32_t, Pending> pending_;
  std::unordered_map<std::uint32_t, std::uint32_t> unlinks_;  // CMD_UNLINK seqnum -> target
  std::deque<std::uint32_t> in_flight_;                       // interrupt IN, oldest first
  std::uint32_t since_unlink_ = 0;
  std::uint8_t gip_seq_ = 0;
  InterruptEndpoints endpoints_;
  Counters counters_;
  ReportLog reports_;
};

}  // namespace

std::uint32_t unlink_every_from_env() {
  const char* text = std::getenv("TARVELLON_USBIP_UNLINK_EVERY");
  if (text == nullptr) return DEFAULT_UNLINK_EVERY;
  std::uint32_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (*text == '\0' || ec != std::errc() || ptr != end) return DEFAULT_UNLINK_EVERY;
  return value;
}

int run_host(int tcp_fd, int control_fd, const HostConfig& config) {
  asio::io_context io;
  Host host(io, tcp_fd, control_fd, config);
  host.start();
  io.run();
  return 0;
}

}  // namespace tarvellon::usbip_tool
