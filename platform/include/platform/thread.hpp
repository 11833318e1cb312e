// Thread names and priorities.
#pragma once

#include <optional>
#include <string>

namespace tarvellon::platform {

// Names the calling thread (at most 15 bytes are kept, as the kernel allows).
void set_current_thread_name(const std::string& name);

// The calling thread's name: its own name when it has one, "main" on the process's main thread,
// "?" otherwise.
std::string current_thread_name();

// Raises the calling thread to the highest priority the process may set; failures are ignored.
void raise_thread_priority();

}  // namespace tarvellon::platform
