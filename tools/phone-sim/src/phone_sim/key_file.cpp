/*
 * Keeps the static key in {state_dir}/static.key as one line of 64 lowercase hex digits.
 * load_or_create_static_key reads that line. When the file is missing, the line is not 64
 * characters or it holds a non-hex digit, it falls back to replace_static_key. That draws fresh
 * random bytes and stores them through write_key, so a damaged file means a new identity.
 * write_key writes a 0600 temporary file and renames it over the key file, so readers see either
 * the old file or the new one.
 */
#include "phone_sim/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarvellon::phonesim {

namespace {

std::string key_path(const std::string& dir) {
  return dir + "/static.key";
}

Status write_key(const std::string& dir, const noise::Secret32& key) {
  std::error_code ec;
  // A folder made here holds a private key: only its owner may enter it.
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  if (ec) return Error(dir + ": " + ec.message());
  const std::string tmp = key_path(dir) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(tmp + ": " + std::strerror(errno));
  std::string text = key_hex(key.view()) + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  // The hex copy is wiped before the result is checked, so every path clears it.
  noise::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  ::close(fd);
  // 65 is 64 hex digits plus the line feed; on a short write the key file itself is left as it
  // was.
  if (n != static_cast<ssize_t>(65)) return Error(tmp + ": short write");
  if (::rename(tmp.c_str(), key_path(dir).c_str()) != 0)
    return Error(tmp + ": " + std::strerror(errno));
  return {};
}

}  // namespace

std::string key_hex(noise::ByteView key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

Result<noise::Secret32> replace_static_key(const std::string& state_dir) {
  noise::Secret32 key;
  if (auto st = noise::random_bytes(key.span()); !st) return std::move(st).error();
  if (auto st = write_key(state_dir, key); !st) return std::move(st).error();
  return key;
}

Result<noise::Secret32> load_or_create_static_key(const std::string& state_dir) {
  std::ifstream in(key_path(state_dir));
  std::string text;
  if (in && std::getline(in, text) && text.size() == 64) {
    noise::Secret32 key;
    bool ok = true;
    // The loop stops after the first pair holding a non-hex digit.
    for (std::size_t i = 0; i < 32 && ok; ++i) {
      auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        ok = false;
        return 0;
      };
      key.data()[i] = static_cast<std::uint8_t>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
    }
    noise::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    if (ok) return key;
  }
  return replace_static_key(state_dir);
}

}  // namespace tarvellon::phonesim
