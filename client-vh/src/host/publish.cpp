/*
 * Builds the JSON payloads of the page's events and sends them through the event sender; only the
 * status text passes through json_quote, the other payloads are fixed or arrive ready.
 */
#include "host/publish.hpp"

#include "host/json_text.hpp"

namespace tarvellon {

void publish_status(const SharedPageState& state, std::string_view text, bool online) {
  std::string json =
      "{\"text\":" + json_quote(text) + ",\"online\":" + (online ? "true" : "false") + "}";
  state.last_status->set(json);
  state.events.send(UiEvent{"status", std::move(json)});
}

void publish_pad(const EventBus::Sender& events, std::string json) {
  events.send(UiEvent{"pad", std::move(json)});
}

void publish_pairing_cleared(const EventBus::Sender& events) {
  events.send(UiEvent{"pairing", "{\"needed\":false}"});
}

}  // namespace tarvellon
