// The commands that reach a running attachment from the interface server and the
// server-message dispatcher.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "host/async/oneshot.hpp"

namespace tarvellon {

// One vibration request for the haptics task.
struct HapticCommand {
  static constexpr std::uint8_t KIND_VIBRATE = 0;
  static constexpr std::uint8_t KIND_RUMBLE = 1;

  std::string motor;    // "lt", "rt", "lm" or "rm"; vibrate only, empty for rumble
  std::string pattern;  // pattern name; vibrate only, empty for rumble
  // Answered with an information text, or an error text.
  async::Oneshot<Result<std::string>>::Sender reply;
  std::uint8_t kind = KIND_VIBRATE;
  // Rumble levels 0..100: left trigger, right trigger, left main, right main; unused for vibrate.
  std::array<std::uint8_t, 4> levels{};
};

// One action record for the action task: the page's state record, or an action record from the
// server whose tag the answer must carry.
struct ActionCommand {
  struct FromPage {
    std::string text;
  };
  struct FromServer {
    std::string text;
    std::uint32_t request_tag = 0;
  };
  std::variant<FromPage, FromServer> source;
};

}  // namespace tarvellon
