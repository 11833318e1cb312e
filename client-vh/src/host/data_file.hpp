// Reading and replacing the small files the program keeps in its data folder (settings, link
// store) so that a broken or hostile path there can neither crash a reader nor be followed by a
// writer, and an outside reader never sees a half-written file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarvellon {

// Outcome of read_data_file. `error` holds the OS text when the file could not be read.
struct DataFileRead {
  // `busy`: the process, not the file, is short of something (descriptors, memory); the file
  // may be perfectly good and must not be judged by this read.
  enum class State { read, missing, unreadable, busy };
  State state = State::missing;
  std::string bytes;
  std::string error;
};

// Reads the whole of `path` when it is a regular file (links followed). Never throws: a missing
// file is `missing`; a folder, device, FIFO, permission or I/O error is `unreadable`; running out
// of descriptors or memory is `busy`.
DataFileRead read_data_file(const std::string& path);

// Writes `bytes` to `tmp_path` (a stale one removed first, then created with O_CREAT|O_EXCL|
// O_NOFOLLOW and `mode`), flushes it to disk and renames it over `path`. Error: the OS text of the
// failing step; a failed rename leaves `tmp_path` behind, any earlier failure removes it.
Status replace_data_file(const std::string& path, const std::string& tmp_path,
                         std::string_view bytes, mode_t mode);

// Renames `path` to `aside_path`, replacing whatever is there (an older file or folder of that
// name is removed first when the rename cannot replace it). Error: the OS text.
Status move_data_file_aside(const std::string& path, const std::string& aside_path);

// Renames `path` (a file or a folder) to the first of `aside_path`, `aside_path`.1,
// `aside_path`.2, ... that does not exist yet, so no older copy is ever replaced. Returns the
// name used. Error: the OS text.
Result<std::string> keep_data_file_aside(const std::string& path, const std::string& aside_path);

// The OS text of `code` with its number, as the program shows OS errors. Never fails.
std::string os_error_text(int code);

}  // namespace tarvellon
