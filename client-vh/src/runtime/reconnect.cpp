/*
 * Runs server sessions one after another and explains failures to the page. reconnect_loop spawns
 * reconnect_cycles on a fresh strand and awaits it. Each cycle reads CURRENT_SERVER, publishes the
 * info event and runs a session through ReconnectDeps. After a failure it logs the full error,
 * publishes a status line built from retry_reason, sleeps for RetryDelay's current delay, then
 * lengthens it.
 */
#include "runtime/reconnect.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "base/utf8.hpp"
#include "host/json_text.hpp"
#include "host/log.hpp"
#include "host/publish.hpp"
#include "runtime/session.hpp"

namespace tarvellon {

std::string client_name_from_env() {
  const char* raw = std::getenv("COMPUTERNAME");
  if (raw == nullptr || !is_valid_utf8(std::string_view(raw))) return DEFAULT_CLIENT_NAME;
  return raw;
}

std::string info_json(std::string_view address, std::uint16_t usbip_port) {
  return "{\"addr\":" + json_quote(address) + ",\"usbipPort\":" + std::to_string(usbip_port) + "}";
}

namespace {

// A system error number as the connect paths write it: "(os error 113)" on a plain link,
// "Os { code: 113, ..." on an encrypted one.
bool names_os_error(std::string_view chain, int code) {
  // Both forms need the number inside its surrounding text, so digits elsewhere in the chain, such
  // as in an address, do not match.
  const std::string number = std::to_string(code);
  return chain.find("(os error " + number + ")") != std::string_view::npos ||
         chain.find("Os { code: " + number + ",") != std::string_view::npos;
}

struct ReasonRule {
  // Windows' error number and the words of the systems' messages, found anywhere in the chain.
  std::initializer_list<std::string_view> words;
  // This system's error numbers, found only where an error number is written: the chain also
  // holds the address, whose digits must not pass for one.
  std::initializer_list<int> os_errors;
  std::string_view reason;
};

const ReasonRule REASON_RULES[] = {
    {{"10061", "refused"}, {ECONNREFUSED}, "conexión rechazada (¿servidor parado?)"},
    {{"10060", "timed out", "tiempo de espera"}, {ETIMEDOUT}, "no responde"},
    {{"10065", "unreachable", "inaccesible"}, {EHOSTUNREACH, ENETUNREACH}, "equipo inalcanzable"},
};

}  // namespace

// Rules are tried in order, and within a rule the words come before the error numbers; the first
// hit wins. Example: a chain containing "timed out" yields "no responde" even if a later rule's
// word also appears.
std::string retry_reason(const Error& error) {
  const std::string chain = error.text();
  for (const ReasonRule& rule : REASON_RULES) {
    for (std::string_view word : rule.words) {
      if (chain.find(word) != std::string::npos) return std::string(rule.reason);
    }
    for (int code : rule.os_errors) {
      if (names_os_error(chain, code)) return std::string(rule.reason);
    }
  }
  return error.cause();
}

namespace {

asio::awaitable<void> steady_wait(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

ReconnectDeps real_deps() {
  ReconnectDeps deps;
  deps.run_session = run_session;
  deps.sleep = steady_wait;
  return deps;
}

}  // namespace

asio::awaitable<void> reconnect_cycles(SharedState state, std::uint16_t usbip_port,
                                       ReconnectDeps deps, std::optional<std::uint64_t> cycles) {
  const std::string client_name = client_name_from_env();
  RetryDelay delay;
  for (std::uint64_t cycle = 0; !cycles || cycle < *cycles; ++cycle) {
    const std::string address = CURRENT_SERVER.get();
    {
      std::string info = info_json(address, usbip_port);
      state.last_info->set(info);
      state.events.send(UiEvent{"info", std::move(info)});
    }
    // Only the session is timed, so RetryDelay can tell a long-lived session that later failed
    // from one that failed at once.
    const auto started = deps.now();
    Status result = co_await deps.run_session(state, address, client_name, usbip_port);
    // A successful session restarts without waiting, with the delay back at its minimum.
    if (result.ok()) {
      delay.reset();
      continue;
    }
    // Trace from the start: failures wait 3 s, then 6 s, then min(12, 8) = 8 s, then 8 s again. A
    // failure after more than 60 s of session waits 3 s again. after_wait runs only once the sleep
    // is over.
    const std::uint64_t secs = delay.on_failure(deps.now() - started);
    const std::string wait = std::to_string(secs);
    app_log("puente: " + result.error().text() + ". Reintentando en " + wait + " s…");
    publish_status(state,
                   "Sin conexión con " + address + ": " + retry_reason(result.error()) +
                       ". Reintentando en " + wait + " s…",
                   false);
    co_await deps.sleep(std::chrono::seconds(secs));
    delay.after_wait();
  }
}

asio::awaitable<Status> reconnect_loop(SharedState state, std::uint16_t usbip_port) {
  co_return co_await reconnect_loop(std::move(state), usbip_port, real_deps());
}

asio::awaitable<Status> reconnect_loop(SharedState state, std::uint16_t usbip_port,
                                       ReconnectDeps deps) {
  // The strand keeps the cycles' handlers from running concurrently when the executor is
  // multi-threaded.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand, reconnect_cycles(std::move(state), usbip_port, std::move(deps), std::nullopt),
      asio::use_awaitable);
  // With no cycle bound the loop in reconnect_cycles has no exit, so a normal return never reaches
  // this line.
  co_return Status{};
}

}  // namespace tarvellon
