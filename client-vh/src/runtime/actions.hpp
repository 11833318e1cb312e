// Action records: the small text records about the desktop's vibration settings that the page
// and the server exchange, and the attachment's task that keeps that state and answers the server.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/async/channel.hpp"
#include "runtime/commands.hpp"
#include "runtime/haptics_link.hpp"
#include "runtime/state.hpp"

namespace tarvellon {

struct ActionState {
  std::string motor = "lm";  // motor driven by the triggers: "lt", "rt", "lm" or "rm"
  std::string mode = "off";  // "trig", "main" or "off"
  bool available = true;
  std::string via = "bridge";  // as last reported by the page
  friend bool operator==(const ActionState&, const ActionState&) = default;
};

// "vibration.motor=..;vibration.mode=..;vibration.available=1|0;vibration.via=..".
std::string action_state_text(const ActionState& state);

// The trimmed value of the first ";"-separated piece whose trimmed key (before its first "=")
// equals `key`; nothing when none has it (pieces without "=" never match).
std::optional<std::string> action_value(std::string_view record, std::string_view key);

// Applies a page state record: every piece with a known key sets its field, later ones win.
void apply_page_record(ActionState& state, std::string_view record);

// Announces the initial state, then handles commands one at a time until the queue is closed.
// Never fails: failed announcements and replies are dropped, pattern failures are reported.
// Cancelling it ends it at its next wait.
asio::awaitable<void> action_task(async::Channel<ActionCommand>::Receiver commands,
                                  HapticsLink link, SharedState state, std::uint32_t token);

}  // namespace tarvellon
