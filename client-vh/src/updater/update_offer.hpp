// The downloaded update waiting to be installed, shared by the update task and the exit path.
#pragma once

#include <optional>

#include "host/shared_state.hpp"
#include "update/update_types.hpp"

namespace tarvellon {

// Empty while nothing is downloaded. Whoever takes the update out owns it; never destroyed.
extern Locked<std::optional<PendingUpdate>>& UPDATE_OFFER;

}  // namespace tarvellon
