// What the vibration and action tasks need from their attachment: a way to send the controller an
// OUT transfer of our own and learn its completion, a way to send one message to the server, and
// a way to pause between steps. The attachment supplies the real ones; tests supply fakes.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "host/shared_state.hpp"
#include "runtime/gip_rumble.hpp"

namespace tarvellon {

// One task's way to the controller. The attachment builds one per task, around that task's own
// receiver of the session broadcast.
class TransferInjector {
 public:
  virtual ~TransferInjector() = default;
  // Sends `data` to endpoint 0x01 as an OUT transfer of our own and registers it; returns its
  // our_seq. Error: the send's error text, or the registration's ("correlación (háptica): ...").
  virtual asio::awaitable<Result<std::uint32_t>> inject_out_transfer(
      std::vector<std::uint8_t> data) = 0;
  // The status of the completion of `our_seq`; nothing when none came within `timeout` (or the
  // broadcast closed).
  virtual asio::awaitable<std::optional<std::int32_t>> wait_completion(
      std::uint32_t our_seq, std::chrono::milliseconds timeout) = 0;
};

// The way to the server: writes one message body as one frame while holding the link writer's
// lock. Error: the write's error text.
class ServerMessageSink {
 public:
  virtual ~ServerMessageSink() = default;
  virtual asio::awaitable<Status> write_message(std::vector<std::uint8_t> body) = 0;
};

// Suspends the calling task for the given time (never called with 0).
using TaskSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// A steady-clock timer on the calling task's executor.
asio::awaitable<void> steady_sleep(std::chrono::milliseconds duration);

struct HapticsLink {
  std::shared_ptr<TransferInjector> injector;
  std::shared_ptr<ServerMessageSink> server;
  TaskSleep sleep = steady_sleep;
};

// What became of one injected packet.
struct InjectOutcome {
  enum class Kind { completed, no_completion, failed };
  Kind kind = Kind::failed;
  std::int32_t status = 0;  // completed: the controller's status
  std::string error;        // failed: the injection's error text
};

// Injects `packet` and waits up to `wait` for its completion.
asio::awaitable<InjectOutcome> inject_and_wait(TransferInjector& injector, const GipRumble& packet,
                                               std::chrono::milliseconds wait);

// Publishes the "haptic" event for a packet the controller completed.
void publish_haptic(const EventBus::Sender& events, const MotorLevels& levels);

inline constexpr std::chrono::milliseconds PATTERN_COMPLETION_WAIT{2000};
inline constexpr std::chrono::milliseconds RUMBLE_COMPLETION_WAIT{1000};

}  // namespace tarvellon
