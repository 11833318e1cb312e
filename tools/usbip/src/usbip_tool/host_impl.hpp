// The host process's device driver, shared by the files that make it up: lifecycle
// (host.cpp), the USB/IP connection's transfers in both directions (host_transfers.cpp), the
// enumeration and the interrupt endpoints' traffic (host_driver.cpp), and the control socket
// (host_control.cpp). Everything runs on the one thread that runs the io_context.
#pragma once

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "protocol/usbip_header.hpp"
#include "usbip_tool/descriptors.hpp"
#include "usbip_tool/host.hpp"
#include "usbip_tool/report_log.hpp"

namespace tarvellon::usbip_tool {

using asio::awaitable;
using local_socket = asio::local::stream_protocol::socket;

inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

using Setup = std::array<std::uint8_t, 8>;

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
  std::uint32_t direction = protocol::USBIP_DIR_IN;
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
  Host(asio::io_context& io, int tcp_fd, int control_fd, HostConfig config);

  void start();

 private:
  void log(const std::string& text);
  void note_error(const std::string& text);
  // Half-closes the connection (the server releases the device) and removes the port's files; the
  // process stops once the server has closed its end (or a few seconds have passed) and pending
  // replies on the control socket are written.
  void finish(const std::string& reason);
  // The read loop's end: the connection is closed, and after a finish the process stops.
  void connection_over();

  // ---- the connection's transfers (host_transfers.cpp) --------------------------------------

  void enqueue(std::vector<std::uint8_t> bytes);
  awaitable<void> write_loop();
  std::uint32_t take_seqnum();
  std::uint32_t submit(Pending pending, const Setup& setup, std::span<const std::uint8_t> out_data,
                       std::int32_t interval);
  void unlink(std::uint32_t target);
  // Submits one transfer and waits for its completion at most TRANSFER_TIMEOUT; an overdue
  // transfer is unlinked.
  awaitable<Result<Completion>> transfer(const std::string& name, Pending pending,
                                         const Setup& setup, std::span<const std::uint8_t> out);
  awaitable<Result<Completion>> control(const std::string& name, const Setup& setup);
  void protocol_error(const std::string& text);
  // Reads the server's replies until the connection ends or the host finishes, then drains
  // the connection until the server closes it.
  awaitable<void> read_loop();
  awaitable<void> read_replies();
  void complete(std::uint32_t seq, Pending p, const protocol::RetSubmit& r,
                std::span<const std::uint8_t> data, std::uint64_t t_ns);
  void on_ret_unlink(std::uint32_t seq, std::int32_t status);

  // ---- enumeration and the interrupt endpoints (host_driver.cpp) ----------------------------

  awaitable<void> enumerate();
  awaitable<Status> enumerate_once();
  void submit_interrupt_in();
  awaitable<void> resubmit_later();
  void on_interrupt_in(std::uint32_t seq, std::int32_t status, std::span<const std::uint8_t> data,
                       std::uint64_t t_ns);
  std::uint8_t next_gip_seq();
  void send_start();

  // ---- control socket (host_control.cpp) ----------------------------------------------------

  awaitable<void> control_loop();
  nlohmann::json stats_json(bool times, bool reports) const;
  awaitable<nlohmann::json> send_out(const nlohmann::json& request);
  awaitable<void> serve_control(local_socket conn);

  asio::io_context& io_;
  asio::ip::tcp::socket sock_;
  asio::local::stream_protocol::acceptor control_;
  asio::signal_set signals_;
  asio::steady_timer stop_timer_;
  HostConfig config_;
  std::uint32_t devid_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point closing_since_;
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

}  // namespace tarvellon::usbip_tool
