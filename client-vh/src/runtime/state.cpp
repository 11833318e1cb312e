/*
 * Builds a fresh shared state: the page handles around the event sender, plus three heap slots
 * that start empty and are shared by every copy of the state.
 */
#include "runtime/state.hpp"

#include <utility>

namespace tarvellon {

SharedState SharedState::create(EventBus::Sender events) {
  return SharedState{
      SharedPageState::create(std::move(events)),
      std::make_shared<Locked<std::optional<async::Channel<HapticCommand>::Sender>>>(),
      std::make_shared<Locked<std::optional<async::Channel<ActionCommand>::Sender>>>(),
      std::make_shared<Locked<std::optional<LinkStore>>>(),
  };
}

}  // namespace tarvellon
