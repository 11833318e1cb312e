// The data the program's tasks share: the interface's handles every layer may reach (the
// runtime's SharedState record builds on them) and the process-wide values reached by name.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "host/async/async_mutex.hpp"
#include "host/async/broadcast.hpp"
#include "host/async/notify.hpp"
#include "host/locked.hpp"

namespace tarvellon {

// One item of the interface event bus.
struct UiEvent {
  const char* name = "";  // fixed event name, one lowercase word
  std::string data;       // the event's complete one-line JSON text
};

inline constexpr std::size_t EVENT_BUS_CAPACITY = 64;
using EventBus = async::Broadcast<UiEvent>;

using OptionalText = std::optional<std::string>;

// The handles of the interface's side that every layer may reach: the event bus, the last texts
// a newly opened page is sent, and the pairing code typed on the page. The runtime's SharedState
// (runtime/state.hpp) adds the link store and the attachment's command senders.
struct SharedPageState {
  EventBus::Sender events;
  std::shared_ptr<async::AsyncLocked<OptionalText>> last_meta;
  std::shared_ptr<Locked<OptionalText>> last_status;
  std::shared_ptr<Locked<OptionalText>> last_info;
  std::shared_ptr<Locked<OptionalText>> last_devices;
  std::shared_ptr<Locked<OptionalText>> pairing_code;

  // A fresh state around the bus sender `events`: every text empty.
  static SharedPageState create(EventBus::Sender events);
};

// The process-wide values. They are never destroyed, so threads still running at exit may use
// them.

// Server address the reconnect loop uses ("host:port").
extern Locked<std::string>& CURRENT_SERVER;
// Counts reconnect requests; wraps from 4294967295 to 0.
extern std::atomic<std::uint32_t> RECONNECT_SEQ;
// Woken after every change of RECONNECT_SEQ.
extern async::Notify& RECONNECT_NOTIFY;
extern std::atomic<bool> PAGE_VISIBLE;   // starts true
extern std::atomic<bool> WINDOW_SHOWN;   // starts true
extern std::atomic<bool> DEVICE_IN_USE;  // starts false
// Unix seconds when the last attachment ended (0: none yet).
extern std::atomic<std::uint64_t> DEVICE_RELEASED_AT;

// A shared callback without arguments or result; empty when null.
using ActivateCallback = std::shared_ptr<const std::function<void()>>;
extern Locked<ActivateCallback>& ACTIVATE_CALLBACK;

// Plays `pattern` on `motor` of the local gamepad; an error text on failure. Empty when null.
using LocalVibrator = std::shared_ptr<
    const std::function<Status(const std::string& motor, const std::string& pattern)>>;
extern Locked<LocalVibrator>& LOCAL_VIBRATOR;

// Installation identifier, 32 lowercase hex characters.
extern Locked<OptionalText>& UPDATE_INSTALL_ID;

// What the page reported, at most the interface server's PAGE_EVENTS_MAX bytes.
extern Locked<std::string>& PAGE_EVENTS;

// Calls the stored activate callback, if any, after releasing its lock.
void run_activate_callback();

// Stores a new server address (trimmed of Unicode white space) and signals a reconnect; an empty
// address or the stored one changes nothing.
void set_current_server(std::string_view address);

// Completes as soon as RECONNECT_SEQ differs from `seq` (at once when it already does). Throws
// operation_aborted only when the awaiting task is cancelled.
asio::awaitable<void> wait_reconnect_request(std::uint32_t seq);

// Whole seconds since 1970-01-01 00:00 UTC from the system clock; 0 before 1970.
std::uint64_t unix_now();
// The same for a given time point of the system clock.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point when);

}  // namespace tarvellon
