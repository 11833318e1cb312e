// The haptics task of an attachment: the one place that makes the attached controller vibrate
// through the bridge, for the page's commands and the server's vibration requests.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

#include "host/async/channel.hpp"
#include "runtime/commands.hpp"
#include "runtime/haptics_link.hpp"
#include "runtime/state.hpp"

namespace tarvellon {

// Plays commands and requests one at a time, each command answered once on its reply, until
// either queue is closed; queued rumble commands and hold requests are merged first. Never fails:
// every failure ends only the item in hand. `token` is the attachment's device token. Cancelling
// it ends it at its next wait; the item in hand is then dropped unanswered.
asio::awaitable<void> haptics_task(async::Channel<HapticCommand>::Receiver commands,
                                   async::Channel<HapticRequest>::Receiver requests,
                                   HapticsLink link, SharedState state, std::uint32_t token);

}  // namespace tarvellon
