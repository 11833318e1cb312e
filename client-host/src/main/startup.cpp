#include "main/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "host/log.hpp"
#include "host/panic.hpp"
#include "host/peer_account.hpp"
#include "main/autostart.hpp"
#include "main/window_rules.hpp"
#include "platform/thread.hpp"
#include "platform/window_activation.hpp"

namespace tarvellon {

namespace {

// Owns one socket descriptor.
class Socket {
 public:
  explicit Socket(int flags = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Waits until `fd` is ready for `events` or `deadline` has passed: whether it is ready.
bool ready_by(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int got = ::poll(&p, 1, static_cast<int>(left.count()));
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

// Sends ACTIVATION_REQUEST to whoever listens on 127.0.0.1:`port`: whether it answered as the
// first instance does ("HTTP/1.1 200").
bool send_activation(std::uint16_t port) {
  // One deadline for the whole exchange: a holder of the port that never accepts or answers, or
  // answers a byte at a time, must not keep this start waiting.
  const auto deadline = std::chrono::steady_clock::now() + ACTIVATION_DEADLINE;
  Socket s(SOCK_NONBLOCK);
  if (!s.valid()) return false;
  sockaddr_in addr = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !ready_by(s.fd(), POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  for (std::size_t sent = 0; sent < ACTIVATION_REQUEST.size();) {
    const ssize_t n = ::send(s.fd(), ACTIVATION_REQUEST.data() + sent,
                             ACTIVATION_REQUEST.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!ready_by(s.fd(), POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  // The connection stays open until the first instance has answered: it takes a connection only
  // while it can still tell whose it is, and a closed socket has no owner left to tell.
  constexpr std::string_view ANSWERED = "HTTP/1.1 200 ";
  std::string reply;
  char chunk[256];
  for (;;) {
    if (reply.size() >= ANSWERED.size()) return reply.starts_with(ANSWERED);
    if (!ready_by(s.fd(), POLLIN, deadline)) return false;
    const ssize_t n = ::recv(s.fd(), chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return false;
    }
  }
}

// This user gets no program, and is told why where a start from a terminal or a desktop entry
// can be read.
[[noreturn]] void refused_start_exit(const std::string& why) {
  const std::string line =
      "interfaz: " + why + "; el programa no se inicia (TARVELLON_UI_PORT elige otro puerto)";
  app_log(line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(FATAL_EXIT_CODE);
}

std::optional<std::uint16_t> port_from_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_port(value);
}

[[noreturn]] void on_terminate() {
  panic_hook(describe_exception(std::current_exception()));
  flush_held_log_counts();
  std::_Exit(FATAL_EXIT_CODE);
}

void start_bridge_thread(const StartupWiring& wiring, UiListeners ui, std::uint16_t usbip_port) {
  auto body = wiring.bridge;
  try {
    std::thread([body, ui = std::move(ui), usbip_port]() mutable {
      platform::set_current_thread_name("puente");
      // A failure ends this thread only, reported like every other thread's.
      try {
        if (body) body(std::move(ui), usbip_port);
      } catch (...) {
        panic_hook(describe_exception(std::current_exception()));
      }
    }).detach();
  } catch (const std::system_error& e) {
    fatal_startup_failure("hilo del puente", e.what());
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_from_env(const char* primary, const char* deprecated, std::uint16_t fallback) {
  if (auto port = port_from_variable(primary)) return *port;
  if (auto port = port_from_variable(deprecated)) {
    app_log(std::string("aviso: la variable ") + deprecated +
            " est\xC3\xA1 obsoleta; ren\xC3\xB3mbrala a " + primary);
    return *port;
  }
  return fallback;
}

bool start_hidden_decision(const UserConfig& config, std::span<const std::string> args) {
  if (config.start_hidden) return true;
  for (const std::string& arg : args) {
    if (arg == "--minimized" || arg == "--hidden" || arg == "--tray") return true;
  }
  return false;
}

std::string server_seed(const UserConfig& config, std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (!arg.starts_with('-')) return std::string(trim_unicode_space(arg));
  }
  return std::string(trim_unicode_space(config.server));
}

InstanceClaim claim_single_instance(std::uint16_t ui_port) {
  InstanceClaim claim;
  const std::error_code refused = claim_ui_listeners(ui_port, claim.listeners);
  if (!refused) return claim;
  if (const auto holder = foreign_listener(ui_port)) {
    claim.outcome = InstanceClaim::Outcome::foreign;
    claim.holder = *holder;
    return claim;
  }
  if (send_activation(ui_port)) {
    claim.outcome = InstanceClaim::Outcome::activated;
    return claim;
  }
  // Asked after the activation, so that a holder which went away meanwhile is not named.
  claim.outcome = InstanceClaim::Outcome::unanswered;
  // Only a port in use has a holder to name; another refusal (a port this user may not use) is
  // told as it is.
  claim.why = (refused == asio::error::address_in_use
                   ? port_taken_text(platform::Loopback::v4, ui_port)
                   : "no se puede escuchar en el puerto " + std::to_string(ui_port)) +
              " (" + refused.message() + ") y nada responde en él como este programa";
  return claim;
}

void interface_lost_exit(std::uint16_t ui_port) {
  const std::string line = "interfaz: el servidor local dejó de escuchar en el puerto " +
                           std::to_string(ui_port) +
                           "; el programa termina, ya que su ventana hablaría con lo que lo ocupe";
  app_log(line);
  flush_held_log_counts();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(FATAL_EXIT_CODE);
}

void install_failure_hook() {
  std::set_terminate(on_terminate);
}

void fatal_startup_failure(std::string_view step, std::string_view cause) {
  panic_hook(std::string(step) + ": " + std::string(cause));
  flush_held_log_counts();
  std::_Exit(FATAL_EXIT_CODE);
}

std::optional<StartupState> prepare_startup(std::span<const std::string> args,
                                            const StartupWiring& wiring) {
  StartupState state;
  state.config = load_config();
  state.start_hidden = start_hidden_decision(state.config, args);
  if (wiring.seed_server) wiring.seed_server(server_seed(state.config, args));
  // Every start rewrites (or removes) the entry, a second instance included.
  set_start_with_windows(state.config.start_with_windows);
  state.ui_port = port_from_env("TARVELLON_UI_PORT", "ZP_UI_PORT", DEFAULT_UI_PORT);
  state.usbip_port = port_from_env("TARVELLON_USBIP_PORT", "ZP_USBIP_PORT", DEFAULT_USBIP_PORT);
  InstanceClaim claim = claim_single_instance(state.ui_port);
  switch (claim.outcome) {
    case InstanceClaim::Outcome::first:
      break;
    case InstanceClaim::Outcome::foreign:
      refused_start_exit(port_holder_text(state.ui_port, claim.holder));
    case InstanceClaim::Outcome::unanswered:
      refused_start_exit(claim.why);
    case InstanceClaim::Outcome::activated:
      platform::activate_window_titled(WINDOW_TITLE);
      return std::nullopt;
  }
  state.ui_port = claim.listeners.port;
  if (wiring.install_local_vibrator) wiring.install_local_vibrator();
  install_failure_hook();
  start_bridge_thread(wiring, std::move(claim.listeners), state.usbip_port);
  // Gamepad arrival and removal need no registration on this platform: the local vibrator opens
  // the device each time it is used.
  return state;
}

int run_main(std::vector<std::string> args, StartupWiring wiring) {
  // A closed peer must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so every thread inherits the mask; the window's loop
  // unblocks them on the main thread once it handles them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto state = prepare_startup(args, wiring);
  if (!state) return 0;
  return wiring.run_window ? wiring.run_window(*state) : 0;
}

}  // namespace tarvellon
