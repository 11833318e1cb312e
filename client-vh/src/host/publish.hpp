// The publishers the interface subsystem offers to the others. Publishing never waits; with no
// page connected the event is dropped.
#pragma once

#include <string>
#include <string_view>

#include "host/shared_state.hpp"

namespace tarvellon {

// {"text":...,"online":true|false}: stored in last_status for later pages, then sent as "status".
void publish_status(const SharedPageState& state, std::string_view text, bool online);

// Sends the ready controller-view JSON as "pad"; nothing is stored.
void publish_pad(const EventBus::Sender& events, std::string json);

// Sends "pairing" with {"needed":false}; nothing is stored.
void publish_pairing_cleared(const EventBus::Sender& events);

}  // namespace tarvellon
