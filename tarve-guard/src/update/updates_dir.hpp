// The per-user folder that holds downloaded installers and the update state file.
#pragma once

#include <string>

#include "update/update_types.hpp"

namespace tarvellon {

// <per-user data folder>/Tarvellon/updates, or ./Tarvellon/updates when no data folder can be
// named. Not created here. Never fails.
std::string updates_dir();

// The options' folder when they name one, else updates_dir(). Never fails.
std::string updates_dir(const UpdateClientOptions& options);

}  // namespace tarvellon
