#include "main/bridge.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "host/log.hpp"
#include "host/panic.hpp"
#include "host/runtime.hpp"
#include "platform/thread.hpp"

namespace tarvellon {

std::string describe_task_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "la tarea fue cancelada";
    return std::string("la tarea falló: ") + e.what();
  } catch (...) {
    return "la tarea falló: " + describe_exception(std::current_exception());
  }
}

std::string debug_result(const Status& result) {
  if (result.ok()) return "Ok(())";
  return "Err(" + result.error().text() + ")";
}

asio::awaitable<void> bridge_supervisor(asio::any_io_executor runtime,
                                        asio::any_io_executor interface, UiListeners ui,
                                        std::uint16_t usbip_port, BridgeTasks tasks,
                                        std::chrono::milliseconds restart_delay) {
  // The receiver made with the bus goes at once; each page client subscribes its own.
  auto [events, first_receiver] = EventBus::make(EVENT_BUS_CAPACITY);
  { auto dropped = std::move(first_receiver); }
  // This copy lives as long as the supervisor, so the shared values outlive every loop restart.
  const SharedState state = SharedState::create(std::move(events));

  spawn(interface, tasks.ui_server_task(state, std::move(ui)));
  spawn(runtime, tasks.updater_task(state));

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [failure, result] = co_await spawn(runtime, tasks.reconnect_loop(state, usbip_port),
                                            asio::experimental::as_tuple(asio::use_awaitable));
    if (failure) {
      app_log("puente: el bucle principal cayó (" + describe_task_failure(failure) +
              "); reintento en 3 s");
    } else {
      app_log("puente: el bucle principal terminó: " + debug_result(result) + "; reintento en 3 s");
    }
    pause.expires_after(restart_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

namespace {
// Ends the runtime and the interface's thread in the one order that is sound while a task of one
// may be parked on a channel whose other end a task of the other holds (a page request waiting
// for the relay): both threads stop first, so that no late send posts into a context that is
// gone; then the runtime's context goes, and the wake-ups that its tasks' ends cause (a sender
// dropped with its task) are only queued on the interface's context, which goes last.
class EndBothInOrder {
 public:
  EndBothInOrder(std::optional<Runtime>& runtime, std::optional<SideThread>& interface)
      : runtime_(runtime), interface_(interface) {}
  EndBothInOrder(const EndBothInOrder&) = delete;
  EndBothInOrder& operator=(const EndBothInOrder&) = delete;
  ~EndBothInOrder() {
    interface_->stop();
    runtime_->stop();
    runtime_.reset();
    interface_.reset();
  }

 private:
  std::optional<Runtime>& runtime_;
  std::optional<SideThread>& interface_;
};
}  // namespace

void run_bridge(UiListeners ui, std::uint16_t usbip_port, BridgeTasks tasks) {
  std::optional<Runtime> runtime;
  std::optional<SideThread> interface;
  try {
    runtime.emplace();
    interface.emplace(INTERFACE_THREAD_NAME);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("no se pudo crear el runtime asíncrono: ") + e.what());
  }
  const EndBothInOrder end_both(runtime, interface);
  block_on(bridge_supervisor(runtime->executor(), interface->executor(), std::move(ui), usbip_port,
                             std::move(tasks)));
}

void bridge_thread_main(UiListeners ui, std::uint16_t usbip_port, BridgeTasks tasks) {
  platform::set_current_thread_name("puente");
  try {
    run_bridge(std::move(ui), usbip_port, std::move(tasks));
  } catch (...) {
    panic_hook(describe_exception(std::current_exception()));
  }
}

}  // namespace tarvellon
