// The simulated phone's Noise static key, kept in its state folder as 64 hex digits in a file
// only its owner can read (static.key), the way a server keeps its host key.
#pragma once

#include <string>

#include "base/error.hpp"
#include "noise/crypto.hpp"

namespace tarvellon::phonesim {

// The key in `state_dir`/static.key; a missing or malformed file is replaced by a fresh key.
// Errors: the folder or the file cannot be written, or no random bytes.
Result<noise::Secret32> load_or_create_static_key(const std::string& state_dir);
// A fresh key, written to `state_dir`/static.key (replacing the old one). Errors as above.
Result<noise::Secret32> replace_static_key(const std::string& state_dir);
// 64 lowercase hex digits.
std::string key_hex(noise::ByteView key);

}  // namespace tarvellon::phonesim
