/*
 * Computes a file's SHA-256 through OpenSSL's EVP digest calls, reading the file in DOWNLOAD_CHUNK
 * pieces, and turns the digest into lowercase hex with hex_lower. Failing to open or read the file
 * comes back as an Error with the system's text, while any refusal by OpenSSL throws instead.
 */
#include "update/file_hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/free_with.hpp"
#include "update/update_types.hpp"

namespace tarvellon {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;

// Closes the descriptor on every way out of file_sha256_hex, including when openssl_broken throws;
// a failed open leaves -1, which is skipped.
struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) ::close(fd);
  }
};

// A missing SHA-256 means a broken OpenSSL installation, not a bad file.
[[noreturn]] void openssl_broken(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what);
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: the byte 0xA7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Result<std::string> file_sha256_hex(const std::string& path) {
  FdClose file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Error(std::system_category().message(errno));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_broken("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) openssl_broken("SHA-256");
  std::vector<std::uint8_t> chunk(DOWNLOAD_CHUNK);
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    // A read of 0 is end of file, so an empty file yields the digest of zero bytes.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::system_category().message(errno));
    }
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
      openssl_broken("EVP_DigestUpdate");
    }
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) openssl_broken("EVP_DigestFinal");
  // For SHA-256, len is 32, giving 64 characters.
  return hex_lower(std::span<const std::uint8_t>(digest.data(), len));
}

}  // namespace tarvellon
