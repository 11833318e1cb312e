/*
 * Writes an autostart entry pointing at the running executable when enabled, and removes that
 * entry when disabled.
 */
#include "main/autostart.hpp"

#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace tarvellon {

void set_start_with_windows(bool enabled) {
  if (!enabled) {
    platform::remove_autostart_entry();
    return;
  }
  auto exe = platform::executable_path();
  // When the executable path is unknown, nothing is written and no failure is reported.
  if (!exe) return;
  platform::write_autostart_entry(*exe);
}

}  // namespace tarvellon
