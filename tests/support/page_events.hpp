// Reading what a test's receiver of the interface event bus has collected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/shared_state.hpp"

namespace tarvellon::test {

// Every event waiting for `page` now, oldest first (up to a lag report, if any).
inline std::vector<UiEvent> take_events(EventBus::Receiver& page) {
  std::vector<UiEvent> out;
  for (auto r = page.try_recv(); r.status == async::BroadcastStatus::item; r = page.try_recv()) {
    out.push_back(std::move(*r.item));
  }
  return out;
}

// The data of the events named `name`, in order.
inline std::vector<std::string> data_of(const std::vector<UiEvent>& events, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (name == e.name) out.push_back(e.data);
  }
  return out;
}

}  // namespace tarvellon::test
