// The local interface server: a minimal HTTP/1.1 server on 127.0.0.1 and ::1 that serves the
// page, its script and picture, the page's JSON endpoints, two beacons, the diagnostics text and
// the event stream. One request per connection: its head is read, one reply is written, then the
// connection closes (the event stream stays open).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "host/peer_account.hpp"
#include "platform/process.hpp"
#include "runtime/state.hpp"
#include "ui/page_assembly.hpp"
#include "ui/request.hpp"

namespace tarvellon {

// Diagnostics counters shown by "/__diag"; process-wide, never reset.
struct UiCounters {
  std::atomic<std::uint64_t> init{0};             // start-up reports of the window's script
  std::atomic<std::uint64_t> page{0};             // start reports of the page script
  std::atomic<std::uint64_t> appjs_pedido{0};     // "/app.js" requests
  std::atomic<std::uint64_t> clientes_stream{0};  // event-stream clients connected now
};
extern UiCounters& UI_COUNTERS;

// One pinned server as the page lists it.
struct PeerEntry {
  std::string id;
  std::string label;
};

// What the routes call in other parts of the program. An empty member falls back to the
// behaviour described on it, so a default UiHooks serves every route.
struct UiHooks {
  // Adds or removes the start-with-session entry; blocks until done. Empty: nothing is done.
  std::function<void(bool enabled)> set_start_with_windows;
  // The page's files.
  PageFiles pages = embedded_page_files();
};

// What the server takes on at once, so that idle, slow or numerous local clients cannot use up the
// program's descriptors, memory or processor time.
inline constexpr std::size_t UI_MAX_CONNECTIONS = 256;  // open connections, event streams included
inline constexpr std::size_t UI_MAX_STREAMS = 32;       // event-stream clients
// A connection whose request head has not fully arrived by then is closed unanswered.
inline constexpr std::chrono::milliseconds UI_HEAD_TIMEOUT{5000};
// The pause after a failed accept (descriptors used up, for one) before the next one.
inline constexpr std::chrono::milliseconds UI_ACCEPT_BACKOFF{100};

// How often [::1] at the interface's port is tried again while this server does not hold it.
inline constexpr std::chrono::milliseconds UI_IPV6_RETRY{1000};

struct UiLimits {
  std::size_t max_connections = UI_MAX_CONNECTIONS;
  std::size_t max_streams = UI_MAX_STREAMS;
  std::chrono::milliseconds head_timeout = UI_HEAD_TIMEOUT;
  std::chrono::milliseconds accept_backoff = UI_ACCEPT_BACKOFF;
  std::chrono::milliseconds ipv6_retry = UI_IPV6_RETRY;
};

// The interface's listening sockets: 127.0.0.1 at its port and, where it can be held, [::1] at
// the same port. Claimed once at start-up, before the interface and the window start, and served
// from then on, so the port is never free between the single-instance check and serving.
struct UiListeners {
  std::uint16_t port = 0;
  platform::UniqueFd v4;
  platform::UniqueFd v6;  // not valid when [::1] could not be held, for `v6_error`
  std::error_code v6_error;
};

// Binds and listens on 127.0.0.1:`port` (0: a free port the system picks), then on [::1] at the
// port 127.0.0.1 got. Both are close-on-exec. Error: 127.0.0.1's failing step, with nothing held;
// a failure on [::1] is kept in `into.v6_error`.
std::error_code claim_ui_listeners(std::uint16_t port, UiListeners& into);

// Whether binding [::1] failed with `ec` because this computer has no IPv6 loopback (then no one
// can hold ::1 and browsers reach localhost at 127.0.0.1), rather than because another program
// holds it. Never fails.
bool no_ipv6_loopback(const std::error_code& ec);

// [::1] at the interface's port, which keeps "localhost" the user's own while this server holds
// it. Callable from any thread.
class Ipv6Loopback {
 public:
  // `held`: [::1] claimed already (not served yet); otherwise `why_not` tells why it is not.
  Ipv6Loopback(std::uint16_t port, platform::UniqueFd held, std::error_code why_not);

  // Claims [::1] when it is not held here; then whether localhost is this server's own: only
  // while [::1] is held here or this computer has no IPv6 loopback (nobody can hold it then),
  // and never again this run once another program was found holding it (its pages may still be
  // open at localhost). That finding is logged once, naming its account where that can be told.
  LocalhostTrust trust();
  // Claims [::1] when it is not held here and can be.
  void claim();
  // The held socket no one accepts on yet, handed over to be served; not valid when none.
  platform::UniqueFd take_unserved();
  // The socket handed over stopped accepting for good: [::1] is no longer held.
  void lost();

 private:
  // claim() with mu_ held.
  void claim_locked();
  // Another program holds [::1] (`why`): logged the first time.
  void note_taken(const std::error_code& why);

  const std::uint16_t port_;
  std::mutex mu_;
  platform::UniqueFd unserved_;
  bool held_ = false;
  bool taken_ = false;  // another program was found holding [::1] this run
};

// What one server's connections share: the hooks, the limits, whether localhost names this
// server now, how many connections and event-stream clients it holds now, and the log of
// connections refused to other accounts.
class UiServerScope {
 public:
  // A place under one of the caps, given back when destroyed; empty when the cap was reached.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::atomic<std::size_t>* count) : count_(count) {}
    Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_acq_rel);
    }
    explicit operator bool() const { return count_ != nullptr; }

   private:
    std::atomic<std::size_t>* count_ = nullptr;
  };

  // Without `ipv6`, localhost counts as this server's own (a server on 127.0.0.1 alone, for tests).
  explicit UiServerScope(UiHooks hooks, UiLimits limits = {},
                         std::shared_ptr<Ipv6Loopback> ipv6 = nullptr)
      : hooks_(std::move(hooks)), limits_(limits), ipv6_(std::move(ipv6)), refusals_("interfaz") {}

  const UiHooks& hooks() const { return hooks_; }
  const UiLimits& limits() const { return limits_; }
  // Whether localhost names this server now (see Ipv6Loopback::trust). Never fails.
  LocalhostTrust localhost() { return ipv6_ ? ipv6_->trust() : LocalhostTrust::trusted; }
  RefusalLog& refusals() { return refusals_; }

  // A connection's place; empty when max_connections are open. Never fails otherwise.
  Slot take_connection() { return take(connections_, limits_.max_connections); }
  // An event-stream client's place; empty when max_streams are connected. Never fails otherwise.
  Slot take_stream() { return take(streams_, limits_.max_streams); }

 private:
  static Slot take(std::atomic<std::size_t>& count, std::size_t cap) {
    std::size_t now = count.load(std::memory_order_acquire);
    do {
      if (now >= cap) return Slot();
    } while (!count.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    return Slot(&count);
  }

  UiHooks hooks_;
  UiLimits limits_;
  std::shared_ptr<Ipv6Loopback> ipv6_;
  RefusalLog refusals_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> streams_{0};
};

// Announces the address on standard output and serves every connection of `listeners`, each in
// its own task. While [::1] is not held it is tried again every `limits.ipv6_retry`, and by every
// request, which asks whether localhost is ours (Ipv6Loopback::trust). A failed accept is logged
// once per run of failures and retried after a pause. Ends, after logging why, only when accepting
// on 127.0.0.1 fails for good; [::1] failing for good only lets it go until it can be claimed
// again.
asio::awaitable<void> ui_server_task(SharedState state, UiListeners listeners);
asio::awaitable<void> ui_server_task(SharedState state, UiListeners listeners, UiHooks hooks,
                                     UiLimits limits = {});

// Serves the one request of `stream`, a connection of the user's own program (accept_own has
// closed those of other accounts, and those whose account cannot be found, unread and logged them
// through the scope's refusals), then closes it. Above the connection cap, when the head does not
// arrive in time, and on any failure the connection is closed silently.
asio::awaitable<void> handle_ui_connection(asio::ip::tcp::socket stream, SharedState state,
                                           std::shared_ptr<UiServerScope> scope);

// Writes a 200 JSON reply with `body`. Error: the write's.
asio::awaitable<Status> write_json_reply(asio::ip::tcp::socket& stream, std::string body);

// Writes "event: <name>\ndata: <data>\n\n". Error: the write's.
asio::awaitable<Status> write_sse_event(asio::ip::tcp::socket& stream, std::string_view name,
                                        std::string data);

}  // namespace tarvellon
