// Hexadecimal text and the SHA-256 digest of a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tarvellon {

// Each byte as two lowercase hexadecimal digits, in order, no separators. Never fails.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The file's SHA-256 as 64 lowercase hexadecimal characters, read in DOWNLOAD_CHUNK pieces.
// Fails with the system's error text when the file cannot be opened or read.
Result<std::string> file_sha256_hex(const std::string& path);

}  // namespace tarvellon
