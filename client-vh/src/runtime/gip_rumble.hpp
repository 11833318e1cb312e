// The GIP rumble command (the Xbox One controller protocol's message 0x09), the four motors by
// name and the vibration patterns shared by the bridge, the action records and the local gamepad.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvellon {

inline constexpr std::size_t GIP_RUMBLE_LEN = 13;
using GipRumble = std::array<std::uint8_t, GIP_RUMBLE_LEN>;

// Levels 0..100 in the order of the packet: left trigger, right trigger, left main, right main.
using MotorLevels = std::array<std::uint8_t, 4>;

// The 13-byte rumble command: 09 00 seq 09 00 mask lt rt lm rm FF 00 EB. Only the low 4 bits of
// `mask` are kept.
GipRumble build_gip_rumble(std::uint8_t seq, std::uint8_t mask, const MotorLevels& levels);

// The packet sequence counter: increased (wrapping 255 -> 0) before each packet, so the first one
// carries 1.
class GipSequence {
 public:
  std::uint8_t next() { return ++value_; }  // unsigned wrap-around
  [[nodiscard]] std::uint8_t current() const { return value_; }

 private:
  std::uint8_t value_ = 0;
};

struct GipMotor {
  std::string_view name;    // "lt", "rt", "lm" or "rm"
  std::uint8_t mask;        // its bit of the motor mask
  std::size_t level_index;  // its place in MotorLevels (packet byte 6 + index)
};

// The motor by its exact lower-case name; nothing for any other text.
std::optional<GipMotor> find_gip_motor(std::string_view name);

// "0x08": a mask as 0x and two lowercase hexadecimal digits.
std::string mask_text(std::uint8_t mask);

// One step of a pattern: a level in percent for `ms` milliseconds.
struct PatternStep {
  std::uint8_t percent;
  std::uint16_t ms;
  friend bool operator==(const PatternStep&, const PatternStep&) = default;
};

// The steps of the pattern "suave", "fuerte", "rafaga" or "pulso" (exact, lower case) followed by
// the stop step (0 %, 0 ms); nothing for any other name.
std::optional<std::vector<PatternStep>> pattern_steps(std::string_view name);

// Levels with only the motor's level set.
MotorLevels single_motor_levels(const GipMotor& motor, std::uint8_t percent);

// {"lt":..,"rt":..,"lm":..,"rm":..}: the text of the "haptic" event.
std::string haptic_event_json(const MotorLevels& levels);

}  // namespace tarvellon
