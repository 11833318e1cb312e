// Where the program's per-user files and its executable live.
#pragma once

#include <optional>
#include <string>

namespace tarvellon::platform {

// The per-user data root: LOCALAPPDATA when set, else XDG_DATA_HOME, else $HOME/.local/share.
// Empty when none of them is available.
std::optional<std::string> local_app_data();

// The program's own data folder, <local_app_data>/Tarvellon (not created here).
std::optional<std::string> program_data_dir();

// Absolute path of the running executable (/proc/self/exe); empty when it cannot be read.
std::optional<std::string> executable_path();

// The path of the executable that the link `exe_link` (/proc/<pid>/exe) names, without the
// " (deleted)" the kernel adds once that file was removed or replaced (an upgrade): the path the
// program is started by. Empty when the link cannot be read.
std::optional<std::string> linked_executable_path(const std::string& exe_link);

// The folder holding the running executable; empty when its path cannot be read.
std::optional<std::string> executable_dir();

// Creates `dir` and its missing parents; false when it does not exist afterwards.
bool make_dirs(const std::string& dir);

// Creates `dir` and its missing parents, `dir` itself open to this user only (0700); an existing
// `dir` that others may read or enter is narrowed to 0700. False when it is no folder afterwards.
bool make_private_dir(const std::string& dir);

}  // namespace tarvellon::platform
