// Reading the process environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvellon {

// The value of environment variable `name`; nothing when it is unset or empty. Never fails.
inline std::optional<std::string> env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace tarvellon
