// The local gamepad's vibration: the gamepads the system lists and the vibration setting of one
// of them. On Linux: evdev force feedback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::platform {

// One whole vibration setting, each level between 0 and 1.
struct GamepadVibration {
  double left_motor = 0;
  double right_motor = 0;
  double left_trigger = 0;
  double right_trigger = 0;
};

class Gamepad {
 public:
  virtual ~Gamepad() = default;
  // Replaces the gamepad's whole setting (other motors included). Error: the platform's text
  // (for example a trigger level above 0 where the gamepad has no trigger motors).
  virtual Status set_vibration(const GamepadVibration& vibration) = 0;
};

class GamepadSource {
 public:
  virtual ~GamepadSource() = default;
  // The gamepads that can vibrate now, first one first, by the name open() takes. Error: the
  // platform's text when the list cannot be read.
  virtual Result<std::vector<std::string>> list() = 0;
  // Opens one listed gamepad. Error: the platform's text.
  virtual Result<std::unique_ptr<Gamepad>> open(const std::string& name) = 0;
};

// The system's gamepads: on Linux the /dev/input/event* devices with EV_FF, FF_RUMBLE and
// gamepad buttons, in event-number order; the left main motor drives the strong rumble motor and
// the right main motor the weak one. Trigger motors have no evdev equivalent.
std::unique_ptr<GamepadSource> system_gamepads();

}  // namespace tarvellon::platform
