// Starting the program with the user's session: an XDG autostart entry that runs the executable
// with "--tray". The entry is written whole or deleted; nothing here reports a failure.
#pragma once

#include <optional>
#include <string>

namespace tarvellon::platform {

// $XDG_CONFIG_HOME/autostart/tarvellon.desktop, else $HOME/.config/autostart/tarvellon.desktop;
// nullopt when neither variable is set.
std::optional<std::string> autostart_entry_path();

// The entry's text for the executable at `exe_path` (quoted in Exec, followed by --tray).
std::string autostart_entry_text(const std::string& exe_path);

// Writes the entry for `exe_path`, replacing any previous one at once; failures are silent.
void write_autostart_entry(const std::string& exe_path);

// Deletes the entry; a missing entry or a failure changes nothing and is silent.
void remove_autostart_entry();

}  // namespace tarvellon::platform
