// The commands that reach a running attachment from the interface server and the server
// reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "host/async/oneshot.hpp"

namespace tarvellon {

// Capacities of the queues the phone's messages fill. A well-behaved phone has a request or two
// in flight; each queued item costs at least one packet round trip to the controller, so a longer
// backlog would only play stale requests late. Beyond them items are dropped and counted.
inline constexpr std::size_t HAPTIC_REQUEST_QUEUE_CAP = 32;
inline constexpr std::size_t ACTION_QUEUE_CAP = 32;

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

// One vibration request of the server for the haptics task, copied field by field from its
// message without any check.
struct HapticRequest {
  std::uint32_t token = 0;               // the token the server addressed
  std::uint32_t id = 0;                  // returned in the reports
  std::array<std::uint8_t, 4> levels{};  // left trigger, right trigger, left main, right main
  std::uint16_t on_ms = 0;
  std::uint16_t off_ms = 0;
  std::uint8_t mask = 0;  // only the low 4 bits are used
  std::uint8_t repeat = 0;
  std::uint8_t mode = 0;  // 1: hold (set the levels once and leave them)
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
