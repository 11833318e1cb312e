/*
 * Seals and unseals byte strings with ChaCha20-Poly1305 under a 32-byte key kept in a per-user
 * file in the configuration folder. seal reads the key, or creates it when nothing is at the path,
 * and outputs a random nonce, the ciphertext and the tag. unseal only reads the key, never creates
 * it, and checks the tag before returning the plaintext. The label is bound as associated data, so
 * a blob opens only under the label it was sealed with, and every key copy lives in a Key that
 * wipes itself.
 */
#include "platform/seal.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/env.hpp"
#include "base/free_with.hpp"
#include "platform/process.hpp"

namespace tarvellon::platform {

namespace {

// Key, nonce and tag sizes for ChaCha20-Poly1305; a sealed blob is nonce, ciphertext, tag, so 5
// data bytes seal to 12 + 5 + 16 = 33 bytes.
constexpr std::size_t KEY_LEN = 32;
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;

// The key in memory, wiped when done.
struct Key {
  std::array<std::uint8_t, KEY_LEN> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// "clave de sellado <path>: <why>": the file is named, since the user must mend it by hand.
std::string key_error(const std::string& path, const std::string& why) {
  return "clave de sellado " + path + ": " + why;
}

// missing lets seal create a key; unusable stops both seal and unseal with the error text set.
enum class KeyFile { usable, missing, unusable };

// Reads the key from `path`: a regular file of exactly KEY_LEN bytes, never reached through a
// link (whoever can replace the file by a link would choose the key). A mode that lets others
// read it is narrowed to 0600 first. `missing` only when nothing is at `path`.
KeyFile read_key(const std::string& path, Key& key, std::string& error) {
  // O_NONBLOCK: a FIFO in its place must not hold the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // O_NOFOLLOW makes the open fail with ELOOP when the last component is a symbolic link; only
  // ENOENT counts as missing, so a permission error never leads to a new key.
  if (fd.get() < 0) {
    const int err = errno;
    error =
        key_error(path, err == ELOOP ? "es un enlace simbólico (no se sigue)" : std::strerror(err));
    return err == ENOENT ? KeyFile::missing : KeyFile::unusable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = key_error(path, std::strerror(errno));
    return KeyFile::unusable;
  }
  if (!S_ISREG(st.st_mode)) {
    error = key_error(path, "no es un archivo normal");
    return KeyFile::unusable;
  }
  // Mode 0644 has 044 in the group and other bits and is narrowed to 0600; 0600 or 0400 pass
  // untouched.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    error = key_error(path, std::string("otros pueden leerla y no se pudo dejar en 0600: ") +
                                std::strerror(errno));
    return KeyFile::unusable;
  }
  std::size_t have = 0;
  std::uint8_t extra;
  // A read may return fewer bytes than asked; the loop stops at end of file or an error (n <= 0).
  while (have < KEY_LEN) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + have, KEY_LEN - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // One more read must hit end of file: a 31-byte file stops with have at 31, a 33-byte file
  // yields the extra byte, and both are refused.
  if (have != KEY_LEN || ::read(fd.get(), &extra, 1) != 0) {
    error = key_error(path, "inválida (no tiene 32 bytes)");
    return KeyFile::unusable;
  }
  return KeyFile::usable;
}

// Creates the key file whole or not at all: written under a temporary name, then linked into
// place, so that a concurrent creator's key wins and both end up using the same one.
bool create_key(const std::string& path, Key& key, std::string& error) {
  const auto dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A failure to create the folder is not reported here; the open of the temporary file below then
  // fails with its own text.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  if (RAND_bytes(key.bytes.data(), static_cast<int>(KEY_LEN)) != 1) {
    error = "generador aleatorio no disponible";
    return false;
  }
  // The pid in the name keeps two processes from sharing one temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    // A leftover (or planted) temporary name is removed, never written through.
    ::unlink(tmp.c_str());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      error = key_error(tmp, std::strerror(errno));
      return false;
    }
    if (::write(fd.get(), key.bytes.data(), KEY_LEN) != static_cast<ssize_t>(KEY_LEN) ||
        ::fsync(fd.get()) != 0) {
      error = key_error(tmp, std::strerror(errno));
      ::unlink(tmp.c_str());
      return false;
    }
  }
  // link never replaces an existing file: EEXIST means another creator placed its key first, and
  // that key is read instead. The temporary name is removed either way, while the key stays
  // reachable through path.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) return read_key(path, key, error) == KeyFile::usable;
  error = key_error(path, std::strerror(link_errno));
  return false;
}

}  // namespace

std::optional<std::string> seal_key_path() {
  if (auto config = env_nonempty("XDG_CONFIG_HOME")) return *config + "/tarvellon/seal.key";
  if (auto home = env_nonempty("HOME")) return *home + "/.config/tarvellon/seal.key";
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data, std::string_view label) {
  const auto path = seal_key_path();
  if (!path) return Error("sin carpeta de configuración");
  Key key;
  std::string error;
  const KeyFile found = read_key(*path, key, error);
  // A missing key is created; any outcome other than usable fails with read_key's or create_key's
  // text.
  if (found == KeyFile::missing ? !create_key(*path, key, error) : found != KeyFile::usable) {
    return Error(error);
  }

  std::vector<std::uint8_t> out(NONCE_LEN + data.size() + TAG_LEN);
  // A fresh random nonce for each seal becomes the blob's first 12 bytes and is also the cipher's
  // IV.
  if (RAND_bytes(out.data(), static_cast<int>(NONCE_LEN)) != 1) {
    return Error("generador aleatorio no disponible");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // An update with a null output buffer feeds the label as associated data; empty data skips the
  // second update. The tag goes at offset 12 + data.size(), right after the ciphertext.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(),
                         out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const std::uint8_t*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      (!data.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + NONCE_LEN, &len, data.data(),
                                          static_cast<int>(data.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE_LEN + data.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN),
                          out.data() + NONCE_LEN + data.size()) != 1) {
    return Error("cifrado del sellado");
  }
  return out;
}

Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob,
                                         std::string_view label) {
  // Fewer than 28 bytes cannot hold a nonce and a tag.
  if (blob.size() < NONCE_LEN + TAG_LEN) return Error("sellado inválido");
  const auto path = seal_key_path();
  if (!path) return Error("sin carpeta de configuración");
  Key key;
  std::string error;
  // Unlike seal, a missing key is an error here, since a newly made key could not open earlier
  // blobs.
  if (read_key(*path, key, error) != KeyFile::usable) return Error(error);

  // The ciphertext length: a 33-byte blob gives n = 5.
  const std::size_t n = blob.size() - NONCE_LEN - TAG_LEN;
  std::vector<std::uint8_t> out(n);
  std::array<std::uint8_t, TAG_LEN> tag{};
  std::memcpy(tag.data(), blob.data() + NONCE_LEN + n, TAG_LEN);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag must be set before DecryptFinal, which checks it against the label and
  // ciphertext and fails on any change to either.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.bytes.data(),
                         blob.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const std::uint8_t*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      (n != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, blob.data() + NONCE_LEN,
                                   static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    // Plaintext written before the tag check failed is wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return Error("sellado inválido");
  }
  return out;
}

}  // namespace tarvellon::platform
