// Small whole-file helpers of the updater.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvellon {

// The file's bytes; empty when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

// Creates or replaces the file with `text`; false on any failure.
bool write_whole_file(const std::string& path, std::string_view text);

}  // namespace tarvellon
