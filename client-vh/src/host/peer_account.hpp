// Who may connect to the program's ports on 127.0.0.1: only programs of the user who runs it
// (and, where a kernel driver connects, root). Every other account on the same computer is
// turned away before anything it sent is read. The lookup that finds the kernel's socket
// diagnostics missing logs once per process that /proc is read instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/peer_owner.hpp"

namespace tarvellon {

// A refused account (or the owner that could not be found) is logged at most once in this time.
inline constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL{60};

// The refusal lines of one server ("<server>: conexión de otra cuenta rechazada (uid N)" and
// "<server>: conexión rechazada: no se sabe de qué cuenta es (<reason>)"), each account's at most
// once per REFUSAL_LOG_INTERVAL, and those of owners not found likewise. Callable from any
// thread; never fails.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string)>;
  explicit RefusalLog(std::string server, Sink sink = nullptr,
                      Clock now = std::chrono::steady_clock::now);

  void foreign(std::uint32_t uid);
  void unknown(const std::string& reason);

 private:
  // Whether `key`'s line is due at `now`; records it when it is.
  bool due(std::optional<std::uint32_t> key);

  const std::string server_;
  Sink sink_;
  Clock now_;
  std::mutex mu_;
  std::map<std::optional<std::uint32_t>, std::chrono::steady_clock::time_point> last_;
};

// Which accounts besides the user's own a server takes.
enum class AlsoAccepted { nobody, root };

// Whether the other end of `fd` (an accepted loopback TCP connection) belongs to this process's
// user, or to root with AlsoAccepted::root. A refusal, and an owner that cannot be found (also
// refused), goes to `log`. Never fails.
bool peer_is_own(int fd, AlsoAccepted also, RefusalLog& log);

// peer_is_own of each of `fds`, in their order, asked together: where the owners come from /proc,
// its tables are read once for all of them. Never fails.
std::vector<bool> peers_are_own(std::span<const int> fds, AlsoAccepted also, RefusalLog& log);

// The account whose listener takes connections to 127.0.0.1:`port`, when it is not this
// process's user; nothing when it is this user's, none listens there or the owner cannot be
// told. Never fails.
std::optional<std::uint32_t> foreign_listener(std::uint16_t port);

// "el puerto <port> lo tiene la cuenta uid <uid>". Never fails.
std::string port_holder_text(std::uint16_t port, std::uint32_t uid);

// Who holds `port` at `at`: "el puerto <port> lo tiene la cuenta uid <uid>" for a listener there,
// with ", sin escuchar en él" for a socket bound there without listening; nothing when no socket
// there has an account that can be told. Never fails.
std::optional<std::string> port_holder_text(platform::Loopback at, std::uint16_t port);
// port_holder_text, or "el puerto <port> lo tiene otro programa" when no account can be told: for
// a port known to be taken. Never fails.
std::string port_taken_text(platform::Loopback at, std::uint16_t port);

}  // namespace tarvellon
