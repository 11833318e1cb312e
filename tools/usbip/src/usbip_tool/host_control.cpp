// The port's control socket: one JSON request per connection (stats, an OUT transfer, detach),
// one JSON reply.
#include <unistd.h>

#include <string>

#include "usbip_tool/cli.hpp"
#include "usbip_tool/host_impl.hpp"

namespace tarvellon::usbip_tool {

namespace {

using namespace tarvellon::protocol;

// A send request carrying more bytes than this is refused before anything is submitted.
constexpr std::size_t MAX_OUT_TRANSFER = 4096;
// Caps the buffer one request line may fill; a longer line without a newline makes
// async_read_until fail, and the connection is dropped without a reply.
constexpr std::size_t MAX_CONTROL_REQUEST = 1 << 16;

}  // namespace

awaitable<void> Host::control_loop() {
  while (!closing_) {
    // Each connection is served in its own coroutine, so a send still waiting on its transfer does
    // not hold up later accepts. An accept error ends the loop, which is what happens once finish
    // closes the acceptor.
    auto [ec, conn] = co_await control_.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(io_, serve_control(std::move(conn)), asio::detached);
  }
}

// Builds the snapshot from counters_, endpoints_ and reports_. The per-report times and the list
// of recent reports are added only when the request asks for them.
nlohmann::json Host::stats_json(bool times, bool reports) const {
  nlohmann::json j = {
      {"port", config_.port},
      {"pid", static_cast<int>(::getpid())},
      {"state", counters_.state},
      {"remote", config_.host + ":" + std::to_string(config_.tcp_port)},
      {"busid", config_.device.busid},
      {"enumeration", counters_.enumeration},
      {"enumeration_attempts", counters_.enumeration_attempts},
      {"in_endpoint", endpoints_.in.address},
      {"out_endpoint", endpoints_.out.address},
      {"reports", reports_.count()},
      {"announces", counters_.announces},
      {"starts_sent", counters_.starts_sent},
      {"empty_completions", counters_.empty_completions},
      {"unlinks", counters_.unlinks},
      {"late_completions", counters_.late_completions},
      {"out_transfers", counters_.out_transfers},
      {"outstanding_in", in_flight_.size()},
      {"errors", counters_.errors},
      {"last_error", counters_.last_error},
      {"last_report", to_hex(reports_.last())},
      {"first_report_ns", reports_.first_ns()},
      {"last_report_ns", reports_.last_ns()},
  };
  if (times) {
    j["times_first"] = reports_.times_first_index();
    j["times_ns"] = reports_.times();
  }
  if (reports) {
    j["reports_first"] = reports_.reports_first_index();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : reports_.reports()) list.push_back(to_hex(r));
    j["recent_reports"] = std::move(list);
  }
  return j;
}

// Checks its preconditions in order and answers each failure as a JSON error: a configured device,
// an OUT endpoint, a hex string, valid hex, then at most MAX_OUT_TRANSFER bytes.
awaitable<nlohmann::json> Host::send_out(const nlohmann::json& request) {
  if (!configured_) co_return nlohmann::json{{"ok", false}, {"error", "device not configured"}};
  if (endpoints_.out.address == 0) {
    co_return nlohmann::json{{"ok", false}, {"error", "the device has no interrupt OUT endpoint"}};
  }
  if (!request.contains("hex") || !request["hex"].is_string()) {
    co_return nlohmann::json{{"ok", false}, {"error", "no hex data"}};
  }
  auto data = parse_hex(request["hex"].get<std::string>());
  if (!data) co_return nlohmann::json{{"ok", false}, {"error", data.error().text()}};
  if (data->size() > MAX_OUT_TRANSFER) {
    co_return nlohmann::json{{"ok", false}, {"error", "more than 4096 bytes"}};
  }
  Pending p;
  p.direction = USBIP_DIR_OUT;
  p.ep = endpoints_.out.number();
  p.length = static_cast<std::int32_t>(data->size());
  // transfer waits for the completion up to its timeout. A failure is counted through note_error
  // and also returned to the client.
  auto done = co_await transfer("OUT transfer", std::move(p), Setup{}, *data);
  if (!done) {
    note_error(done.error().text());
    co_return nlohmann::json{{"ok", false}, {"error", done.error().text()}};
  }
  ++counters_.out_transfers;
  co_return nlohmann::json{{"ok", true},
                           {"endpoint", endpoints_.out.address},
                           {"status", done->status},
                           {"actual_length", done->actual_length}};
}

// Reads one newline-terminated request, dispatches on its op, writes one reply line, then closes
// the connection.
awaitable<void> Host::serve_control(local_socket conn) {
  std::string buf;
  auto [ec, n] = co_await asio::async_read_until(
      conn, asio::dynamic_buffer(buf, MAX_CONTROL_REQUEST), '\n', nothrow);
  if (ec) co_return;
  // With exceptions off, malformed JSON parses to a discarded value, which is not an object. op
  // then stays empty and the reply is "unknown request". Any bytes after the newline are ignored.
  const auto request = nlohmann::json::parse(buf.substr(0, n), nullptr, false);
  nlohmann::json reply;
  const std::string op = request.is_object() && request.contains("op") && request["op"].is_string()
                             ? request["op"].get<std::string>()
                             : std::string();
  // request.value falls back to false when a flag is absent; op being set means request is an
  // object.
  if (op == "stats") {
    reply = {{"ok", true},
             {"stats", stats_json(request.value("times", false), request.value("reports", false))}};
  } else if (op == "send") {
    reply = co_await send_out(request);
  } else if (op == "detach") {
    // The reply is still written after finish, because finish only closes the acceptor and
    // half-closes the TCP socket. Its stop timer then leaves time for this write.
    finish("detached");
    reply = {{"ok", true}, {"port", config_.port}};
  } else {
    reply = {{"ok", false}, {"error", "unknown request"}};
  }
  const std::string text = reply.dump() + "\n";
  // Write errors are ignored, because the client may already have gone.
  co_await asio::async_write(conn, asio::buffer(text), nothrow);
  asio::error_code ignored;
  conn.close(ignored);
}

}  // namespace tarvellon::usbip_tool
