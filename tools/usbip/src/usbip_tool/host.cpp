#include "usbip_tool/host.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "usbip_tool/host_impl.hpp"
#include "usbip_tool/state.hpp"

namespace tarvellon::usbip_tool {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t DEFAULT_UNLINK_EVERY = 500;
constexpr auto REPLY_GRACE = 200ms;
constexpr auto CLOSE_WAIT_LIMIT = 3s;

}  // namespace

Host::Host(asio::io_context& io, int tcp_fd, int control_fd, HostConfig config)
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

void Host::start() {
  signals_.async_wait([this](const asio::error_code& ec, int signal) {
    if (!ec) finish("ended by signal " + std::to_string(signal));
  });
  asio::co_spawn(io_, read_loop(), asio::detached);
  asio::co_spawn(io_, control_loop(), asio::detached);
  asio::co_spawn(io_, enumerate(), asio::detached);
}

void Host::log(const std::string& text) {
  std::fprintf(stderr, "usbip host (port %u): %s\n", config_.port, text.c_str());
  std::fflush(stderr);
}

void Host::note_error(const std::string& text) {
  ++counters_.errors;
  counters_.last_error = text;
  log("error: " + text);
}

// Half-closes the connection and removes the port's files; the server then releases the device
// and closes its end, which the read loop drains until then. The process stops once that end is
// closed and pending replies on the control socket are written, or after CLOSE_WAIT_LIMIT.
void Host::finish(const std::string& reason) {
  if (closing_) return;
  closing_ = true;
  counters_.state = "closed";
  log(reason);
  remove_port_files(config_.state_dir, config_.port);
  asio::error_code ec;
  // Only the sending side is shut here: the server reads the end of the stream and closes the
  // device's connection itself, while what it still sends meanwhile is read and dropped (the read
  // loop drains it). Closing at once with its replies unread would reset the connection under
  // it, and its next reply's write could then fail before its read saw the end.
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
  control_.close(ec);
  signals_.cancel(ec);
  for (auto& [seq, p] : pending_) {
    if (p.waiter) p.waiter->timer.cancel();
  }
  closing_since_ = std::chrono::steady_clock::now();
  // A server that never closes its end is not waited for longer than this.
  stop_timer_.expires_after(CLOSE_WAIT_LIMIT);
  stop_timer_.async_wait([this](const asio::error_code& wait_ec) {
    if (wait_ec != asio::error::operation_aborted) io_.stop();
  });
}

void Host::connection_over() {
  asio::error_code ec;
  sock_.close(ec);
  if (!closing_) return;
  // Pending replies on the control socket still get their moment.
  stop_timer_.expires_at(std::max(closing_since_ + REPLY_GRACE, std::chrono::steady_clock::now()));
  stop_timer_.async_wait([this](const asio::error_code& wait_ec) {
    if (wait_ec != asio::error::operation_aborted) io_.stop();
  });
}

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