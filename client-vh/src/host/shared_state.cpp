#include "host/shared_state.hpp"

#include <asio/use_awaitable.hpp>

namespace tarvellon {

SharedState SharedState::create(EventBus::Sender events) {
  return SharedState{
      std::move(events),
      std::make_shared<async::AsyncLocked<OptionalText>>(),
      std::make_shared<Locked<OptionalText>>(),
      std::make_shared<Locked<OptionalText>>(),
      std::make_shared<Locked<std::optional<async::Channel<HapticCommand>::Sender>>>(),
      std::make_shared<Locked<OptionalText>>(),
      std::make_shared<Locked<std::optional<async::Channel<ActionCommand>::Sender>>>(),
      std::make_shared<Locked<std::optional<LinkStore>>>(),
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

namespace {

// Decodes one UTF-8 character starting at `s[i]`; its length, or 0 when the bytes are not a
// valid encoding.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return len;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the space character starting at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t len = decode_utf8(s, i, cp);
  return len != 0 && is_unicode_space(cp) ? len : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 4 bytes back).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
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
