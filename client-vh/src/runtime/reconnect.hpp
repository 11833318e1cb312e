// The task that keeps a session with the server going for as long as the process runs: each
// cycle tells the page the address and USB/IP port in use, runs one session, and starts the next
// one at once after a requested reconnect or after a retry delay of 3, 6, 8, 8, ... s.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtime/state.hpp"

namespace tarvellon {

inline constexpr std::uint64_t RETRY_DELAY_MIN_SECS = 3;
inline constexpr std::uint64_t RETRY_DELAY_MAX_SECS = 8;
inline constexpr std::chrono::seconds STABLE_SESSION{60};
inline constexpr const char* DEFAULT_CLIENT_NAME = "windows";

// The name this computer gives itself at login: COMPUTERNAME when set and valid UTF-8 (empty
// included), else "windows". Never fails.
std::string client_name_from_env();

// {"addr":"...","usbipPort":N}. Never fails.
std::string info_json(std::string_view address, std::uint16_t usbip_port);

// What the page is told about a failed session: the first rule matching the error's whole
// chain (refused, no answer, unreachable: by Windows' or this system's error number or the
// messages' words), else its innermost cause. Never fails.
std::string retry_reason(const Error& error);

// The wait after failed sessions: 3 s, doubled after each wait up to 8 s, back to 3 s after a
// session that ended on request or ran for more than 60 s.
class RetryDelay {
 public:
  // A session ended on request.
  void reset() { secs_ = RETRY_DELAY_MIN_SECS; }
  // A session failed after running `ran`; returns the delay to wait now.
  std::uint64_t on_failure(std::chrono::steady_clock::duration ran) {
    if (ran > STABLE_SESSION) secs_ = RETRY_DELAY_MIN_SECS;
    return secs_;
  }
  // The wait is over: the next failure waits longer.
  void after_wait() { secs_ = std::min(secs_ * 2, RETRY_DELAY_MAX_SECS); }
  [[nodiscard]] std::uint64_t secs() const { return secs_; }

 private:
  std::uint64_t secs_ = RETRY_DELAY_MIN_SECS;
};

// How a cycle runs its session and waits; the real ones unless a test supplies others.
struct ReconnectDeps {
  std::function<asio::awaitable<Status>(SharedState, std::string address, std::string client_name,
                                        std::uint16_t usbip_port)>
      run_session;
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Runs sessions forever on a strand of its own (so a link's reads and their deadlines never run
// on two threads at once). Never completes; no error leaves it.
asio::awaitable<Status> reconnect_loop(SharedState state, std::uint16_t usbip_port);
asio::awaitable<Status> reconnect_loop(SharedState state, std::uint16_t usbip_port,
                                       ReconnectDeps deps);

// The cycles themselves on the calling task's executor; `cycles` bounds them for tests (nothing:
// forever).
asio::awaitable<void> reconnect_cycles(SharedState state, std::uint16_t usbip_port,
                                       ReconnectDeps deps, std::optional<std::uint64_t> cycles);

}  // namespace tarvellon
