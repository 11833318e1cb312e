// The installation identifier sent with every update check: derived from the machine id under a
// key of this program, so that the machine id itself never leaves the computer.
#pragma once

#include <optional>
#include <string>

namespace tarvellon {

inline constexpr const char* MACHINE_ID_PATH = "/etc/machine-id";

// The first 16 bytes of HMAC-SHA256(program key, machine id) as 32 lowercase hex characters;
// empty when the file cannot be read or holds no id. Never fails otherwise.
std::optional<std::string> installation_id(const std::string& machine_id_path = MACHINE_ID_PATH);

}  // namespace tarvellon
