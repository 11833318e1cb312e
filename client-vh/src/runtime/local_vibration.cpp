/*
 * Plays a bridge pattern on the first gamepad the platform lists. local_vibration builds the real
 * gamepad source and a thread sleep and passes them to local_vibration_with. That function waits
 * for a gamepad to be listed and opens it, then either returns at the probe or drives one motor
 * through the pattern with set_local_motor, ending with that motor at zero.
 * install_local_vibration stores local_vibration as the vibrator that the two job functions call.
 */
#include "runtime/local_vibration.hpp"

#include <memory>
#include <thread>
#include <vector>

#include "runtime/gip_rumble.hpp"

namespace tarvellon {

namespace {
constexpr const char* NO_GAMEPAD_YET =
    "Windows aún no ha activado el mando como dispositivo de juego: su driver espera el anuncio "
    "del mando. La silueta funciona porque el puente lo lee directamente";
}  // namespace

// Only the named motor's field is set; the others keep GamepadVibration's defaults. An unknown
// name returns before the gamepad is touched.
Status set_local_motor(const std::string& motor, platform::Gamepad& gamepad, double level) {
  platform::GamepadVibration v;
  if (motor == "lt") {
    v.left_trigger = level;
  } else if (motor == "rt") {
    v.right_trigger = level;
  } else if (motor == "lm") {
    v.left_motor = level;
  } else if (motor == "rm") {
    v.right_motor = level;
  } else {
    return Error("motor desconocido: " + motor);
  }
  return gamepad.set_vibration(v);
}

Status local_vibration_with(platform::GamepadSource& gamepads, const BlockingSleep& sleep,
                            const std::string& motor, const std::string& pattern) {
  // The system may list the controller only some time after it appeared.
  std::vector<std::string> listed;
  // Stops at the first non-empty list, after at most LOCAL_GAMEPAD_ATTEMPTS tries with a
  // LOCAL_GAMEPAD_RETRY sleep after each empty one; a failing list call ends the search with its
  // own error.
  for (int attempt = 0; attempt < LOCAL_GAMEPAD_ATTEMPTS && listed.empty(); ++attempt) {
    Result<std::vector<std::string>> list = gamepads.list();
    if (!list) return std::move(list).error();
    listed = std::move(*list);
    if (listed.empty()) sleep(LOCAL_GAMEPAD_RETRY);
  }
  if (listed.empty()) return Error(NO_GAMEPAD_YET);

  Result<std::unique_ptr<platform::Gamepad>> opened = gamepads.open(listed.front());
  if (!opened) return std::move(opened).error();
  platform::Gamepad& pad = **opened;

  // The probe succeeds only once a gamepad was both listed and opened.
  if (motor == "probe") return Status();

  std::optional<std::vector<PatternStep>> steps = pattern_steps(pattern);
  if (!steps) return Error("patrón desconocido: " + pattern);
  steps->pop_back();  // the bridge's stop step: here the motor is always stopped below

  Status kept;
  for (const PatternStep& step : *steps) {
    // A step's percent becomes a level in 0..1, so 75 gives 0.75; the first failed setting ends
    // the pattern and becomes the result.
    Status set = set_local_motor(motor, pad, static_cast<double>(step.percent) / 100.0);
    if (!set) {
      kept = std::move(set);
      break;
    }
    if (step.ms > 0) sleep(std::chrono::milliseconds(step.ms));
  }
  Status stopped = set_local_motor(motor, pad, 0.0);
  (void)stopped;  // the stop's own failure does not change the outcome
  return kept;
}

Status local_vibration(const std::string& motor, const std::string& pattern) {
  std::unique_ptr<platform::GamepadSource> gamepads = platform::system_gamepads();
  const BlockingSleep sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return local_vibration_with(*gamepads, sleep, motor, pattern);
}

void install_local_vibration() {
  LOCAL_VIBRATOR.set(
      std::make_shared<const std::function<Status(const std::string&, const std::string&)>>(
          local_vibration));
}

Status probe_local_vibrator(const LocalVibrator& vibrator) {
  // The vibrator is dereferenced without a check, so the caller must pass a non-empty one.
  return (*vibrator)("probe", "");
}

Status run_local_vibrator(const LocalVibrator& vibrator, const std::string& motor,
                          const std::string& pattern) {
  return (*vibrator)(motor, pattern);
}

}  // namespace tarvellon
