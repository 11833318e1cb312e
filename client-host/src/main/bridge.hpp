// The "puente" thread: it builds the asynchronous runtime and the interface's own thread, and
// drives the supervisor that starts the interface server, the updater and the reconnect loop, and
// restarts the reconnect loop whenever it ends. None of it returns while the process lives.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "runtime/state.hpp"
#include "ui/server.hpp"

namespace tarvellon {

// The three long-lived tasks the supervisor starts, each given its own copy of the shared state.
// All three are given at construction, so a task left out does not build.
struct BridgeTasks {
  using UiServerTask = std::function<asio::awaitable<void>(SharedState, UiListeners)>;
  using UpdaterTask = std::function<asio::awaitable<void>(SharedState)>;
  using ReconnectLoop =
      std::function<asio::awaitable<Status>(SharedState, std::uint16_t usbip_port)>;

  BridgeTasks(UiServerTask ui_server, UpdaterTask updater, ReconnectLoop reconnect)
      : ui_server_task(std::move(ui_server)),
        updater_task(std::move(updater)),
        reconnect_loop(std::move(reconnect)) {}

  UiServerTask ui_server_task;
  UpdaterTask updater_task;
  ReconnectLoop reconnect_loop;
};

inline constexpr std::chrono::milliseconds RECONNECT_RESTART_DELAY{3000};
// The thread the interface server runs on, beside the runtime's workers (see SideThread).
inline constexpr const char* INTERFACE_THREAD_NAME = "interfaz";

// Body of the "puente" thread. A failure to build the runtime (or any other failure escaping
// the supervisor) is reported through panic_hook, and the thread then ends.
void bridge_thread_main(UiListeners ui, std::uint16_t usbip_port, BridgeTasks tasks);

// Builds the runtime and the interface's thread and runs the supervisor on the calling thread;
// never returns. Throws std::runtime_error naming the runtime when either cannot be built.
void run_bridge(UiListeners ui, std::uint16_t usbip_port, BridgeTasks tasks);

// Creates the event bus and the shared state, starts the interface server on `ui` once on
// `interface`
// and the updater once on `runtime`, then runs the reconnect loop on `runtime` forever,
// `restart_delay` after every end. Never completes.
asio::awaitable<void> bridge_supervisor(
    asio::any_io_executor runtime, asio::any_io_executor interface, UiListeners ui,
    std::uint16_t usbip_port, BridgeTasks tasks,
    std::chrono::milliseconds restart_delay = RECONNECT_RESTART_DELAY);

// How a task that ended by an exception is described in the restart message.
std::string describe_task_failure(const std::exception_ptr& failure);
// The debugging form of a returned result: "Ok(())" or "Err(<error text>)".
std::string debug_result(const Status& result);

}  // namespace tarvellon
