// "/__err", "/__jsok", "/note" and "/__diag": how the page is doing, and the technical report.
#include <string>
#include <vector>

#include "host/log.hpp"
#include "ui/query.hpp"
#include "ui/routes.hpp"

namespace tarvellon::ui_routes {

void record_err_beacon(std::string_view target) {
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return;
  std::string_view query = target.substr(mark + 1);
  if (query.substr(0, 5) == "init=") {
    UI_COUNTERS.init.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  PAGE_EVENTS.with([query](std::string& events) {
    events.append(query);
    events += '\n';
    if (events.size() > PAGE_EVENTS_MAX) {
      // Keep the newest bytes, starting on a whole character.
      auto start = char_boundary_from(events, events.size() - PAGE_EVENTS_MAX);
      events.erase(0, start.value_or(events.size()));
    }
  });
}

void record_jsok_beacon(std::string_view target) {
  if (target.find("init") != std::string_view::npos) {
    UI_COUNTERS.init.fetch_add(1, std::memory_order_relaxed);
  } else {
    UI_COUNTERS.page.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {
// Notes come from any program of this user (the interface takes no other account's connection),
// as often as it likes: they pass the same allowance as a peer's lines, of their own (a flood of
// notes holds back no peer line).
PeerLogLimiter& note_limiter() {
  static PeerLogLimiter& limiter = new_lasting_peer_limiter();
  return limiter;
}
}  // namespace

std::string note_body(std::string_view target) {
  auto parts = query_parts(query_of(target));
  std::string text = percent_decode(raw_param_t(parts).value_or(std::string_view()));
  note_limiter().log("nota", "nota: " + sanitize_log_text(text, NOTE_MAX_CHARS));
  return R"({"ok":true})";
}

void flush_note_log() {
  note_limiter().flush();
}

std::string diag_body() {
  std::string events = PAGE_EVENTS.get();
  std::string log;
  // Lines joined by line feeds, oldest first.
  const std::vector<std::string> lines = recent_log();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) log += '\n';
    log += lines[i];
  }
  std::string body =
      "init=" + std::to_string(UI_COUNTERS.init.load(std::memory_order_relaxed)) +
      " page=" + std::to_string(UI_COUNTERS.page.load(std::memory_order_relaxed)) +
      " appjs_pedido=" + std::to_string(UI_COUNTERS.appjs_pedido.load(std::memory_order_relaxed)) +
      " clientes_stream=" +
      std::to_string(UI_COUNTERS.clientes_stream.load(std::memory_order_relaxed)) +
      "\n--- eventos ---\n";
  body += events;
  body += "--- puente ---\n";
  body += log;
  body += '\n';
  return body;
}

}  // namespace tarvellon::ui_routes
