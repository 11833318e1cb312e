#include "host/shared_state.hpp"

#include <asio/use_awaitable.hpp>

namespace tarvellon {

SharedPageState SharedPageState::create(EventBus::Sender events) {
  return SharedPageState{
      std::move(events),
      std::make_shared<async::AsyncLocked<OptionalText>>(),
      std::make_shared<Locked<OptionalText>>(),
      std::make_shared<Locked<OptionalText>>(),
      std::make_shared<Locked<OptionalText>>(),
      std::make_shared<Locked<OptionalText>>(),
  };
}

Locked<std::string>& CURRENT_SERVER = *new Locked<std::string>();
std::atomic<std::uint32_t> RECONNECT_SEQ{0};
async::Notify& RECONNECT_NOTIFY = *new async::Notify();
std::atomic<bool> PAGE_VISIBLE{true};
std::atomic<bool> WINDOW_SHOWN{true};
std::atomic<bool> DEVICE_IN_USE{false};
std::atomic<std::uint64_t> DEVICE_RELEASED_AT{0};
Locked<ActivateCallback>& ACTIVATE_CALLBACK = *new Locked<ActivateCallback>();
Locked<LocalVibrator>& LOCAL_VIBRATOR = *new Locked<LocalVibrator>();
Locked<OptionalText>& UPDATE_INSTALL_ID = *new Locked<OptionalText>();
Locked<std::string>& PAGE_EVENTS = *new Locked<std::string>();

void run_activate_callback() {
  // A second reference, so the callback runs outside the lock.
  ActivateCallback callback = ACTIVATE_CALLBACK.get();
  if (callback && *callback) (*callback)();
}

void set_current_server(std::string_view address) {
  std::string_view trimmed = trim_unicode_space(address);
  if (trimmed.empty()) return;
  bool changed = CURRENT_SERVER.with([&](std::string& current) {
    if (current == trimmed) return false;
    current.assign(trimmed);
    return true;
  });
  if (!changed) return;
  // Counter first, so a woken session sees the new value.
  RECONNECT_SEQ.fetch_add(1);
  RECONNECT_NOTIFY.notify_waiters();
}

asio::awaitable<void> wait_reconnect_request(std::uint32_t seq) {
  for (;;) {
    // Register before reading the counter, so an increment and its wake-up that come between
    // the read and the wait are not lost.
    auto notified = RECONNECT_NOTIFY.notified();
    if (RECONNECT_SEQ.load() != seq) co_return;
    co_await notified.wait(asio::use_awaitable);
  }
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // Truncation toward zero only matters before 1970, which gives 0 anyway.
  return secs <= 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace tarvellon
