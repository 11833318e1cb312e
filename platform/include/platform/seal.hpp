// Sealing of small secrets for the current user: what only this user's account can open again.
// ChaCha20-Poly1305 under a random 32-byte key kept in a 0600 file under
// $XDG_CONFIG_HOME/tarvellon (else ~/.config/tarvellon); the caller's label is the associated
// data, so a blob sealed under another key or label does not open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::platform {

// The key file's path; nothing when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::string> seal_key_path();

// Seals `data`, creating the key file on first use. Error: the key file cannot be made or used
// (a link, not a regular file, not 32 bytes, not made private), the text naming it.
Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data, std::string_view label);

// Opens a blob made by seal. Error: no usable key file (named in the text), or a blob that is
// malformed or does not authenticate under this user's key and `label`.
Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob,
                                         std::string_view label);

}  // namespace tarvellon::platform
