/*
 * Wraps OpenSSL 3 EVP calls into the fixed-size primitives the header declares: X25519 key
 * agreement, BLAKE2s-256, HMAC over a chosen digest, and ChaCha20-Poly1305 with the Noise nonce
 * layout. Algorithm objects are fetched once into function-local statics and reused, while
 * per-call contexts are owned by unique_ptr aliases that free them on every return or throw.
 * Failures that only a broken OpenSSL can cause throw std::runtime_error through openssl_broken.
 * Failures caused by input, such as a bad key or a tag that does not verify, come back as Error
 * results. Secret outputs travel in Secret32, which cleanses its bytes on destruction.
 */
#include "noise/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/free_with.hpp"

namespace tarvellon::noise {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, FreeWith<EVP_MD_free>>;
using Mac = std::unique_ptr<EVP_MAC, FreeWith<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, FreeWith<EVP_CIPHER_free>>;

// A missing algorithm means a broken OpenSSL installation, not bad input: no caller can recover.
[[noreturn]] void openssl_broken(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what);
}

const EVP_MD* blake2s_md() {
  // A function-local static is initialised once, even under concurrent first calls; when the fetch
  // returned null, the static stays empty and every later call throws again.
  static const Md md(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
  if (!md) openssl_broken("BLAKE2S-256 not available");
  return md.get();
}

// Fetched once: every transport message is sealed or opened with it, and looking it up by name
// each time costs more than sealing a report.
const EVP_CIPHER* chacha20_poly1305() {
  static const Cipher cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  if (!cipher) openssl_broken("ChaCha20-Poly1305 not available");
  return cipher.get();
}

const EVP_MAC* hmac_alg() {
  static const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) openssl_broken("HMAC not available");
  return mac.get();
}

// Both HMAC variants run through here. `digest` is OpenSSL's name for the hash, and the parts are
// fed in order, so the result equals the HMAC of their concatenation.
Secret32 hmac(const char* digest, ByteView key, std::initializer_list<ByteView> parts) {
  MacCtx ctx(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(hmac_alg())));
  if (!ctx) openssl_broken("EVP_MAC_CTX_new");
  // A length of 0 makes OpenSSL take the name's length from its terminating NUL; the const_cast is
  // needed because OSSL_PARAM holds a non-const pointer.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even with length 0.
  static const std::uint8_t empty = 0;
  const std::uint8_t* k = key.empty() ? &empty : key.data();
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) openssl_broken("EVP_MAC_init");
  for (auto p : parts) {
    // Empty parts are skipped, so a zero-length span, whose data pointer may be null, never
    // reaches EVP_MAC_update.
    if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) {
      openssl_broken("EVP_MAC_update");
    }
  }
  Secret32 out;
  std::size_t len = 0;
  // The tag must be exactly 32 bytes; both digests used here produce 32, and any other length is
  // treated as a broken library.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    openssl_broken("EVP_MAC_final");
  }
  return out;
}

// The layout is out[0..3] zero and out[4..11] holding n little-endian: n=1 gives 00 00 00 00 01 00
// 00 00 00 00 00 00.
void noise_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

// At most 32 bytes are copied. A 20-byte view gives 20 copied bytes and 12 zeros, and a longer
// view is cut to its first 32.
Secret32::Secret32(ByteView b) {
  bytes_.fill(0);
  std::memcpy(bytes_.data(), b.data(), std::min(b.size(), bytes_.size()));
}

Secret32::~Secret32() {
  // OPENSSL_cleanse is used instead of memset so the wipe is not optimised away; each copy made by
  // the defaulted copy operations is wiped by its own destructor.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A missing entropy source comes back as an Error rather than a throw, so callers such as
// fresh_key_pair can report it.
Status random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("generador aleatorio no disponible");
  }
  return {};
}

Result<PublicKey> x25519_public(const Secret32& priv) {
  // The private key is loaded raw and X25519 clamps it inside OpenSSL, so priv itself is left
  // unmodified.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return Error("invalid private key");
  PublicKey pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Error("invalid private key");
  }
  return pub;
}

Result<Secret32> x25519(const Secret32& priv, ByteView pub) {
  // A 31- or 33-byte public key is refused here, before any OpenSSL object is built.
  if (pub.size() != KEY_LEN) return Error("invalid public key");
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!ours || !theirs) return Error("invalid key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    return Error("dh failed");
  }
  Secret32 out;
  std::size_t len = out.size();
  // A low-order peer key yields an all-zero shared secret, which OpenSSL refuses here; it surfaces
  // as "dh failed".
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Error("dh failed");
  }
  return out;
}

std::array<std::uint8_t, HASH_LEN> blake2s(std::initializer_list<ByteView> parts) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr) != 1) {
    openssl_broken("EVP_DigestInit_ex2");
  }
  for (auto p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) {
      openssl_broken("EVP_DigestUpdate");
    }
  }
  std::array<std::uint8_t, HASH_LEN> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    openssl_broken("EVP_DigestFinal_ex");
  }
  return out;
}

// This is HMAC with BLAKE2s as the hash function, as Noise's HKDF uses it, not BLAKE2s's own keyed
// mode.
Secret32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  return hmac("BLAKE2S-256", key, parts);
}

Secret32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  return hmac("SHA256", key, parts);
}

// Nothing here tracks nonces: the caller must never seal twice with the same key and nonce.
Bytes aead_seal(const Secret32& key, std::uint64_t nonce, ByteView ad, ByteView plaintext) {
  std::uint8_t iv[12];
  noise_nonce(nonce, iv);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), chacha20_poly1305(), nullptr, key.data(), iv) != 1) {
    openssl_broken("EVP_EncryptInit_ex");
  }
  // The buffer holds the ciphertext, as long as the plaintext, followed by the 16-byte tag: 100
  // bytes in gives 116 out.
  Bytes out(plaintext.size() + TAG_LEN);
  int len = 0;
  // Associated data is fed with a null output pointer, which authenticates it without encrypting
  // it; empty ad or plaintext skips its update call.
  if (!ad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    openssl_broken("EVP_EncryptUpdate");
  }
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    openssl_broken("EVP_EncryptUpdate");
  }
  // ChaCha20-Poly1305 is a stream cipher, so Final writes no bytes, and the tag is then read into
  // the 16 bytes after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_LEN),
                          out.data() + plaintext.size()) != 1) {
    openssl_broken("EVP_EncryptFinal_ex");
  }
  return out;
}

Result<Bytes> aead_open(const Secret32& key, std::uint64_t nonce, ByteView ad,
                        ByteView ciphertext) {
  // Input shorter than a tag cannot be valid; exactly 16 bytes is an empty plaintext with only its
  // tag.
  if (ciphertext.size() < TAG_LEN) return Error("decrypt error");
  const std::size_t n = ciphertext.size() - TAG_LEN;
  std::uint8_t iv[12];
  noise_nonce(nonce, iv);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), chacha20_poly1305(), nullptr, key.data(), iv) != 1) {
    openssl_broken("EVP_DecryptInit_ex");
  }
  Bytes out(n);
  int len = 0;
  if (!ad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    openssl_broken("EVP_DecryptUpdate");
  }
  if (n != 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1) {
    openssl_broken("EVP_DecryptUpdate");
  }
  std::uint8_t tag[TAG_LEN];
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is copied out of the read-only view
  // before it is set.
  std::memcpy(tag, ciphertext.data() + n, TAG_LEN);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_LEN), tag) != 1) {
    openssl_broken("EVP_CTRL_AEAD_SET_TAG");
  }
  // The tag is verified only here, after the plaintext has already been written into out. On
  // failure out is wiped, so no unauthenticated bytes are left behind.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    wipe(out);
    return Error("decrypt error");
  }
  return out;
}

}  // namespace tarvellon::noise
