// Turning a downloaded update into a running installer.
#pragma once

#include <string>

#include "base/error.hpp"
#include "updater/updater_options.hpp"

namespace tarvellon {

// The user's exit path: hands a downloaded update, when one waits and an installation
// identifier is known, to the installer before the process ends. Blocks the calling thread
// (network and file work); never fails.
void apply_pending_update_at_exit();

// The parameters the exit path uses from now on (the update task passes its own). Never fails.
void use_updater_options(UpdaterOptions options);

// Takes the waiting update out of UPDATE_OFFER, asks the service again and re-hashes the file;
// when both still hold, records the attempt and starts the installer. Blocking. True when the
// installer started; every failure is logged and gives false (an installer that could not be
// started is dropped with the update and the recorded attempt, its file kept for the next check).
bool apply_pending_update(const std::string& install_id, const UpdaterOptions& options);

// The update task's blocking job: apply_pending_update with its own copy of the identifier.
bool reconfirm_and_install(std::string install_id, const UpdaterOptions& options);

// Writes update-state.json ({"from":…,"to":`version`,"at":…} on one line) into the updates
// folder, creating the folder. Every failure is ignored.
void write_update_state(const std::string& version, const UpdaterOptions& options);

// Makes the installer executable for the user and starts it in a session of its own with the
// silent-install switches, without waiting. Fails with the system's error text when it cannot be
// started (the file missing, not executable, or not a program this system runs).
Status run_installer(const std::string& installer_path, const UpdaterOptions& options);

}  // namespace tarvellon
