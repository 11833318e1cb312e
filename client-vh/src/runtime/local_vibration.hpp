// The local gamepad vibrator: makes the first gamepad the system lists vibrate with the bridge's
// patterns, for when no controller is attached through the bridge. Every call blocks for the
// length of the pattern, so callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "host/shared_state.hpp"
#include "platform/gamepad.hpp"

namespace tarvellon {

inline constexpr int LOCAL_GAMEPAD_ATTEMPTS = 12;
inline constexpr std::chrono::milliseconds LOCAL_GAMEPAD_RETRY{150};

// Blocks the calling thread for the given time.
using BlockingSleep = std::function<void(std::chrono::milliseconds)>;

// Sets the gamepad's whole setting: `level` (0..1) on the motor "lt", "rt", "lm" or "rm", 0 on
// the others. Error: "motor desconocido: {motor}", or the platform's text.
Status set_local_motor(const std::string& motor, platform::Gamepad& gamepad, double level);

// Finds the first gamepad (12 attempts 150 ms apart), then: "probe" succeeds without vibrating;
// otherwise plays `pattern` on `motor` and always ends with that motor at 0. Error: the list's or
// the gamepad's platform text, the no-gamepad text, "patrón desconocido: {pattern}", or the first
// failed setting's text.
Status local_vibration_with(platform::GamepadSource& gamepads, const BlockingSleep& sleep,
                            const std::string& motor, const std::string& pattern);

// The same on the system's gamepads with real sleeps; safe from any thread. This is the
// LocalVibrator stored at start-up.
Status local_vibration(const std::string& motor, const std::string& pattern);

// Stores local_vibration in LOCAL_VIBRATOR.
void install_local_vibration();

// The "/haptics" job: the vibrator (not empty) with the motor "probe" and an empty pattern.
Status probe_local_vibrator(const LocalVibrator& vibrator);

// The "/vibrate" job: the vibrator (not empty) with the request's motor and pattern.
Status run_local_vibrator(const LocalVibrator& vibrator, const std::string& motor,
                          const std::string& pattern);

}  // namespace tarvellon
