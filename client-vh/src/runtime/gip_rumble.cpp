/*
 * Builds the 13-byte GIP rumble packet and the values around it. A motor name maps to its mask bit
 * and level slot, a pattern name maps to timed steps, and levels turn into a packet or into the
 * JSON of the haptic event. None of the functions keep state. A caller looks up a motor and a
 * pattern, uses single_motor_levels for each step, and hands the levels and a sequence number to
 * build_gip_rumble.
 */
#include "runtime/gip_rumble.hpp"

#include <cstdio>

namespace tarvellon {

GipRumble build_gip_rumble(std::uint8_t seq, std::uint8_t mask, const MotorLevels& levels) {
  // The mask is cut to its low nibble before it goes into byte 5, so a caller's mask of 0xF8 is
  // sent as 0x08.
  return GipRumble{0x09,      0x00,
                   seq,
                   0x09,  // payload length
                   0x00,      static_cast<std::uint8_t>(mask & 0x0F),
                   levels[0], levels[1],
                   levels[2], levels[3],
                   0xFF,      0x00,
                   0xEB};
}

std::optional<GipMotor> find_gip_motor(std::string_view name) {
  static constexpr GipMotor motors[] = {
      {"lt", 0x08, 0},
      {"rt", 0x04, 1},
      {"lm", 0x02, 2},
      {"rm", 0x01, 3},
  };
  // The match is exact over four entries, so "LT" or " lt" gives nullopt.
  for (const auto& m : motors)
    if (m.name == name) return m;
  return std::nullopt;
}

std::string mask_text(std::uint8_t mask) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(mask));
  return buf;
}

std::optional<std::vector<PatternStep>> pattern_steps(std::string_view name) {
  std::vector<PatternStep> steps;
  if (name == "suave") {
    steps = {{35, 600}};
  } else if (name == "fuerte") {
    steps = {{100, 600}};
  } else if (name == "rafaga") {
    steps = {{100, 120}};
  } else if (name == "pulso") {
    steps = {{100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}};
  } else {
    return std::nullopt;
  }
  // Every known pattern ends with this step. For example, "rafaga" becomes {100, 120}, {0, 0}, so
  // its last packet sets the motor to 0 %.
  steps.push_back({0, 0});  // stops the motor
  return steps;
}

MotorLevels single_motor_levels(const GipMotor& motor, std::uint8_t percent) {
  MotorLevels levels{};
  levels[motor.level_index] = percent;
  return levels;
}

std::string haptic_event_json(const MotorLevels& levels) {
  return "{\"lt\":" + std::to_string(levels[0]) + ",\"rt\":" + std::to_string(levels[1]) +
         ",\"lm\":" + std::to_string(levels[2]) + ",\"rm\":" + std::to_string(levels[3]) + "}";
}

}  // namespace tarvellon
