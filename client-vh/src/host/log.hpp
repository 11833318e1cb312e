// The program's one log: a file in the data folder, a copy on standard output and the last lines
// in memory. Callable from any thread; never reports a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvellon {

inline constexpr std::size_t RECENT_LOG_LINES = 60;
inline constexpr const char* LOG_FILE_NAME = "tarvellon-puente.log";

// Writes one line "HH:MM:SS.mmmZ text" to standard output, the log file and RECENT_LOG.
void app_log(std::string text);
inline void log_str(std::string_view text) { app_log(std::string(text)); }

// The line for `text` at `unix_ms` milliseconds since the epoch (negative clamps to 00:00:00.000Z).
std::string format_log_line(std::int64_t unix_ms, std::string_view text);

// Where the next line goes: <data>/Tarvellon/tarvellon-puente.log (folder created), else beside
// the executable; empty when neither can be named.
std::string log_file_path();

// A copy of RECENT_LOG, oldest first, each a complete line without its line feed.
std::vector<std::string> recent_log();

}  // namespace tarvellon
