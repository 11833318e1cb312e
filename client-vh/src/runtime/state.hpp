// SharedState: the record of handles that every long-lived task and page connection holds a copy
// of. It is the interface's handles (host/shared_state.hpp) plus what the runtime owns: the loaded
// link store and the senders of the running attachment's command queues.
#pragma once

#include <memory>
#include <optional>

#include "host/async/channel.hpp"
#include "host/locked.hpp"
#include "host/shared_state.hpp"
#include "link_store/link_store_types.hpp"
#include "runtime/commands.hpp"

namespace tarvellon {

struct SharedState : SharedPageState {
  // Set while an attachment runs; the interface server sends its commands through them.
  std::shared_ptr<Locked<std::optional<async::Channel<HapticCommand>::Sender>>> haptic_tx;
  std::shared_ptr<Locked<std::optional<async::Channel<ActionCommand>::Sender>>> command_tx;
  SharedLinkStore link_store;

  // A fresh state around the bus sender `events`: every text empty, no command senders, the
  // link store not loaded.
  static SharedState create(EventBus::Sender events);
};

}  // namespace tarvellon
