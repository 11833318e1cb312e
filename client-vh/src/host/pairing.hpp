// The pending pairing code: typed on the page, taken by the next encrypted connection attempt.
#pragma once

#include <optional>
#include <string>

#include "host/shared_state.hpp"

namespace tarvellon {

// Stores a copy of `code`, replacing any pending one. Never fails.
void set_pairing_code(const SharedPageState& state, std::string code);

// The pending code, leaving the slot empty; nullopt when none is pending. Never fails.
std::optional<std::string> take_pairing_code(const SharedPageState& state);

}  // namespace tarvellon
