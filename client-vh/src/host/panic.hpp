// The process-wide failure hook: an exception escaping a task or thread, or a fatal start-up
// failure, is reported as one log line naming the failing thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarvellon {

// Logs "PÁNICO en el hilo {thread}: {description}" with the calling thread's name.
void panic_hook(std::string_view description);

// A readable description of a caught exception (its what() when it has one).
std::string describe_exception(const std::exception_ptr& failure);

}  // namespace tarvellon
