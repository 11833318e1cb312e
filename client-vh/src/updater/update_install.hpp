// Turning a downloaded update into a running installer.
#pragma once

namespace tarvellon {

// The user's exit path: hands a downloaded update, when one waits and an installation
// identifier is known, to the installer before the process ends. Blocks the calling thread
// (network and file work); never fails.
void apply_pending_update_at_exit();

}  // namespace tarvellon
