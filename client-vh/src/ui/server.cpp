#include "ui/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "host/log.hpp"
#include "host/own_connections.hpp"
#include "host/runtime.hpp"
#include "host/socket_io.hpp"
#include "ui/routes.hpp"

namespace tarvellon {

UiCounters& UI_COUNTERS = *new UiCounters();

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Failed accepts closer together than this belong to one run, logged once.
constexpr std::chrono::seconds ACCEPT_FAILURE_RUN_GAP{10};

// Connections taken from the queue in one round, their owners asked together.
constexpr std::size_t ACCEPT_ROUND_MOST = 256;

// When either listener last failed to accept: a want of descriptors strikes both at once and is
// still one run of failures. Callable from any thread.
class AcceptFailures {
 public:
  // Records a failure at `now`; whether it begins a new run.
  bool begins_run(std::chrono::steady_clock::time_point now) {
    const auto previous = last_.exchange(now.time_since_epoch());
    return previous == NONE || now.time_since_epoch() - previous > ACCEPT_FAILURE_RUN_GAP;
  }

 private:
  using Stamp = std::chrono::steady_clock::duration;
  static constexpr Stamp NONE = Stamp::min();
  std::atomic<Stamp> last_{NONE};
};

// Failures of one pending connection or of a resource that comes back (descriptors, buffers),
// after which the listener itself still works.
bool accept_failure_passes(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Reads until the blank line that ends the head, the peer's end of stream or REQUEST_HEAD_MAX
// bytes, whichever comes first; nothing on a read error.
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& stream) {
  std::string bytes(REQUEST_HEAD_MAX, '\0');
  std::size_t n = 0;
  while (n < bytes.size()) {
    auto [ec, got] =
        co_await stream.async_read_some(asio::buffer(bytes.data() + n, bytes.size() - n), as_tuple);
    // A peer that closes ends its request there; at once, it sent an empty request.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
    // The blank line may begin in the last bytes of the previous read.
    const std::size_t from = n < 2 ? 0 : n - 2;
    n += got;
    if (request_head_complete(std::string_view(bytes).substr(from, n - from))) break;
  }
  bytes.resize(n);
  co_return bytes;
}

// The head, or nothing when it has not arrived within `limit` or reading failed.
asio::awaitable<std::optional<std::string>> read_head_within(tcp::socket& stream,
                                                             std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto first = co_await (read_head(stream) || deadline.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// Serves every connection of the user's own programs `listener` accepts, each in its own task;
// programs of other accounts send no Origin or Sec-Fetch headers to judge them by, so they are
// told by their socket's owner and closed unread before they can take one of the user's places.
// A failed accept is logged once per run of failures and retried after a pause. Returns the error
// accepting failed with for good.
asio::awaitable<std::error_code> accept_connections(tcp::acceptor& listener,
                                                    const SharedState& state,
                                                    const std::shared_ptr<UiServerScope>& scope,
                                                    AcceptFailures& failures) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [accept_ec, streams] =
        co_await accept_own(listener, AlsoAccepted::nobody, scope->refusals(), ACCEPT_ROUND_MOST);
    if (accept_ec) {
      if (!accept_failure_passes(accept_ec)) co_return accept_ec;
      // One line per run of failures, however long it lasts and whatever succeeds within it.
      if (failures.begins_run(std::chrono::steady_clock::now()))
        app_log("interfaz: no se pudo aceptar una conexión (se reintenta): " + accept_ec.message());
      // The waiting connection stays queued; retrying at once would only spin.
      backoff.expires_after(scope->limits().accept_backoff);
      auto [wait_ec] = co_await backoff.async_wait(as_tuple);
      // Only a closing server cuts the pause short.
      if (wait_ec) co_return wait_ec;
      continue;
    }
    // Each connection gets its own copy of the shared handles.
    for (tcp::socket& stream : streams)
      spawn(ex, handle_ui_connection(std::move(stream), state, scope));
  }
}

}  // namespace

bool no_ipv6_loopback(const std::error_code& ec) {
  // Told by number: asio's errors are of its own category, and EADDRNOTAVAIL has no std::errc
  // equivalent that would compare equal to it.
  if (ec.category() != asio::error::get_system_category()) return false;
  return ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT;
}

namespace {

// A listening socket on `where` as open_local_listener makes it, handed over as a descriptor.
// Error: the failing step's.
std::error_code claim_listener(const tcp::endpoint& where, platform::UniqueFd& into) {
  asio::io_context ctx;
  tcp::acceptor listener(ctx);
  std::error_code ec = open_local_listener(listener, where);
  if (!ec) into.reset(listener.release(ec));
  return ec;
}

}  // namespace

std::error_code claim_ui_listeners(std::uint16_t port, UiListeners& into) {
  UiListeners claimed;
  std::error_code ec =
      claim_listener(tcp::endpoint(asio::ip::address_v4::loopback(), port), claimed.v4);
  if (ec) return ec;
  {
    asio::io_context ctx;
    tcp::acceptor view(ctx, tcp::v4(), claimed.v4.get());
    claimed.port = view.local_endpoint(ec).port();
    (void)view.release(ec);  // the descriptor stays claimed.v4's
  }
  if (ec) return ec;
  // The same port on ::1, also when the system picked it: localhost is ours only there.
  claimed.v6_error =
      claim_listener(tcp::endpoint(asio::ip::address_v6::loopback(), claimed.port), claimed.v6);
  into = std::move(claimed);
  return {};
}

Ipv6Loopback::Ipv6Loopback(std::uint16_t port, platform::UniqueFd held, std::error_code why_not)
    : port_(port), unserved_(std::move(held)), held_(unserved_.valid()) {
  if (!held_ && !no_ipv6_loopback(why_not)) note_taken(why_not);
}

void Ipv6Loopback::note_taken(const std::error_code& why) {
  if (std::exchange(taken_, true)) return;
  app_log("interfaz: no se pudo escuchar en [::1]:" + std::to_string(port_) + " (" + why.message() +
          "; " + port_taken_text(platform::Loopback::v6, port_) +
          "), así que esta vez solo se confía en 127.0.0.1, no en localhost");
}

LocalhostTrust Ipv6Loopback::trust() {
  std::lock_guard lock(mu_);
  if (!held_) claim_locked();
  // A page another program served at localhost while it held [::1] stays open in the browser
  // and keeps its origin: that origin is not ours again this run, even once [::1] is.
  if (taken_) return LocalhostTrust::untrusted;
  return LocalhostTrust::trusted;
}

void Ipv6Loopback::claim_locked() {
  platform::UniqueFd claimed;
  const std::error_code ec =
      claim_listener(tcp::endpoint(asio::ip::address_v6::loopback(), port_), claimed);
  if (!ec) {
    unserved_ = std::move(claimed);
    held_ = true;
    app_log("interfaz: ya se escucha también en [::1]:" + std::to_string(port_) +
            (taken_ ? "; localhost sigue sin ser de confianza esta vez, pues otro programa tuvo "
                      "ese puerto"
                    : ""));
    return;
  }
  // Nobody can hold an address this computer does not have.
  if (!no_ipv6_loopback(ec)) note_taken(ec);
}

void Ipv6Loopback::claim() {
  std::lock_guard lock(mu_);
  if (!held_) claim_locked();
}

platform::UniqueFd Ipv6Loopback::take_unserved() {
  std::lock_guard lock(mu_);
  return std::move(unserved_);
}

void Ipv6Loopback::lost() {
  std::lock_guard lock(mu_);
  held_ = false;
}

std::string ui_routes::length_head(std::string_view head_start, std::size_t length) {
  std::string head(head_start);
  head += std::to_string(length);
  head += REPLY_HEAD_END;
  return head;
}

asio::awaitable<void> ui_routes::write_head_and_body(tcp::socket& stream,
                                                     std::string_view head_start,
                                                     std::string_view body) {
  std::string head = length_head(head_start, body.size());
  if (!(co_await write_all(stream, head)).ok()) co_return;
  (void)co_await write_all(stream, body);
}

asio::awaitable<Status> write_json_reply(tcp::socket& stream, std::string body) {
  std::string reply = ui_routes::length_head(ui_routes::REPLY_JSON_HEAD, body.size());
  reply += body;
  co_return co_await ui_routes::write_all(stream, reply);
}

asio::awaitable<Status> write_sse_event(tcp::socket& stream, std::string_view name,
                                        std::string data) {
  std::string event = "event: ";
  event += name;
  event += "\ndata: ";
  event += data;
  event += "\n\n";
  co_return co_await ui_routes::write_all(stream, event);
}

asio::awaitable<Status> ui_routes::write_all(tcp::socket& stream, std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), as_tuple);
  if (ec) co_return Error(ec.message());
  if (n != bytes.size()) co_return Error("escritura incompleta");
  co_return Status();
}

asio::awaitable<void> handle_ui_connection(tcp::socket stream, SharedState state,
                                           std::shared_ptr<UiServerScope> scope) {
  // Other accounts' connections were closed at the accept (accept_own).
  const UiServerScope::Slot connection = scope->take_connection();
  if (!connection) co_return;

  // A client that opens a connection and sends nothing (or drips its head) holds it only so long.
  // The read and its deadline race on a strand: the interface's own thread runs one task at a
  // time, but a caller may serve connections on a context with several threads (the tests run
  // them on the runtime's two workers), where the halves must not run at once.
  const auto strand = asio::make_strand(stream.get_executor());
  std::optional<std::string> raw = co_await asio::co_spawn(
      strand, read_head_within(stream, scope->limits().head_timeout), asio::use_awaitable);
  if (!raw) co_return;
  const bool head_full = raw->size() == REQUEST_HEAD_MAX;
  const std::string request = utf8_lossy(*raw);
  raw.reset();  // an event stream keeps its connection for long
  const std::string_view target = request_target(request);

  std::error_code ec;
  const tcp::endpoint local = stream.local_endpoint(ec);
  if (ec) co_return;
  const std::uint16_t local_port = local.port();

  const UiRouteRow& route = match_route(target);
  if (!request_allowed(request, local_port, head_full, route, scope->localhost())) {
    (void)co_await ui_routes::write_all(stream, ui_routes::REPLY_FORBIDDEN);
    co_return;
  }
  RouteCall call{stream, state, *scope, target, local_port};
  co_await route.handler(call);
}

namespace {

// Serves [::1] whenever this server holds it, and tries to claim it every `limits.ipv6_retry`
// while it does not. Ends only when cancelled (the server ends).
asio::awaitable<void> serve_ipv6(std::shared_ptr<Ipv6Loopback> ipv6, std::uint16_t port,
                                 SharedState state, std::shared_ptr<UiServerScope> scope,
                                 AcceptFailures& failures) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer retry(ex);
  for (;;) {
    platform::UniqueFd held = ipv6->take_unserved();
    if (!held.valid()) {
      ipv6->claim();  // when it is there and free
      held = ipv6->take_unserved();
    }
    if (!held.valid()) {
      retry.expires_after(scope->limits().ipv6_retry);
      auto [ec] = co_await retry.async_wait(as_tuple);
      if (ec) co_return;
      continue;
    }
    tcp::acceptor listener(ex);
    std::error_code ec;
    listener.assign(tcp::v6(), held.release(), ec);
    if (!ec) ec = co_await accept_connections(listener, state, scope, failures);
    if (ec == asio::error::operation_aborted) co_return;
    ipv6->lost();
    app_log("interfaz: se dejó de escuchar en [::1]:" + std::to_string(port) + ": " + ec.message());
  }
}

}  // namespace

asio::awaitable<void> ui_server_task(SharedState state, UiListeners listeners) {
  // Named: GCC 12 mishandles an aggregate temporary inside a co_await.
  UiHooks defaults;
  const UiLimits limits;
  co_await ui_server_task(std::move(state), std::move(listeners), std::move(defaults), limits);
}

asio::awaitable<void> ui_server_task(SharedState state, UiListeners listeners, UiHooks hooks,
                                     UiLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint16_t port = listeners.port;
  std::error_code ec;
  {
    tcp::acceptor v4(ex);
    v4.assign(tcp::v4(), listeners.v4.release(), ec);
    if (!ec) {
      auto ipv6 = std::make_shared<Ipv6Loopback>(port, std::move(listeners.v6), listeners.v6_error);
      auto scope = std::make_shared<UiServerScope>(std::move(hooks), limits, ipv6);
      // Standard output only: this line is not part of the log.
      std::printf("interfaz en http://127.0.0.1:%u\n", static_cast<unsigned>(port));
      std::fflush(stdout);
      AcceptFailures failures;
      // 127.0.0.1 failing for good ends the server; [::1]'s side is closed with it.
      auto first = co_await (accept_connections(v4, state, scope, failures) ||
                             serve_ipv6(ipv6, port, state, scope, failures));
      if (first.index() == 0) ec = std::get<0>(first);
    }
  }
  { auto dropped = std::move(state); }
  // Our listeners are closed by now: whoever holds the port next is named.
  std::string line = "interfaz: el servidor local terminó: " + ec.message();
  if (auto holder = port_holder_text(platform::Loopback::v4, port)) line += " (" + *holder + ")";
  app_log(line);
}

}  // namespace tarvellon
