// Registering the program to start hidden with the user's session.
#pragma once

namespace tarvellon {

// true: (re)writes the autostart entry for this executable with "--tray"; false: removes it.
// Blocks until done; never reports a failure (an unknown executable path skips registering).
void set_start_with_windows(bool enabled);

}  // namespace tarvellon
