// The per-user folder that holds downloaded installers and the update state file.
#pragma once

#include <string>
#include <string_view>

#include "update/update_types.hpp"

namespace tarvellon {

// The files the folder keeps for itself next to the installers: the record of the last
// installation attempt, and the installer's own log.
inline constexpr const char* UPDATE_STATE_FILE = "update-state.json";
inline constexpr const char* INSTALL_LOG_FILE = "last-install.log";

// <per-user data folder>/Tarvellon/updates, or ./Tarvellon/updates when no data folder can be
// named. Not created here. Never fails.
std::string updates_dir();

// The options' folder when they name one, else updates_dir(). Never fails.
std::string updates_dir(const UpdateClientOptions& options);

// Whether an offered `name` can be the installer's file in the folder: one plain file name (not
// empty, not "." or "..", without '/', '\' or NUL) that is none of the folder's own files.
// Never fails.
bool is_installer_file_name(std::string_view name);

}  // namespace tarvellon
