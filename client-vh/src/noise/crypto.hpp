// The primitives the Noise handshake, the pairing key and the link store are built on, over
// OpenSSL 3: X25519, ChaCha20-Poly1305 with the Noise nonce, BLAKE2s-256, HMAC and HKDF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::noise {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A 32-byte secret wiped when it goes out of scope.
class Secret32 {
 public:
  Secret32() { bytes_.fill(0); }
  explicit Secret32(ByteView b);
  Secret32(const Secret32& other) = default;
  Secret32& operator=(const Secret32& other) = default;
  ~Secret32();
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return KEY_LEN; }
  ByteView view() const { return bytes_; }
  std::span<std::uint8_t, KEY_LEN> span() { return bytes_; }

 private:
  std::array<std::uint8_t, KEY_LEN> bytes_;
};

using PublicKey = std::array<std::uint8_t, KEY_LEN>;

// Wipes a buffer that held secret bytes.
void wipe(std::span<std::uint8_t> bytes);

// Fills `out` from the system's cryptographically secure generator; error when it cannot.
Status random_bytes(std::span<std::uint8_t> out);

// The X25519 public key of `priv` (clamped as X25519 does); error from OpenSSL only.
Result<PublicKey> x25519_public(const Secret32& priv);

// X25519(priv, pub); error when OpenSSL refuses (e.g. an all-zero shared secret).
Result<Secret32> x25519(const Secret32& priv, ByteView pub);

// BLAKE2s-256 of the concatenation of `parts`.
std::array<std::uint8_t, HASH_LEN> blake2s(std::initializer_list<ByteView> parts);

// HMAC-BLAKE2s and HMAC-SHA256 of the concatenation of `parts` under `key`.
Secret32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);
Secret32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// ChaCha20-Poly1305 with the Noise nonce (4 zero bytes, then `nonce` little-endian).
// seal appends the 16-byte tag; open fails when the tag does not verify or the input is short.
Bytes aead_seal(const Secret32& key, std::uint64_t nonce, ByteView ad, ByteView plaintext);
Result<Bytes> aead_open(const Secret32& key, std::uint64_t nonce, ByteView ad, ByteView ciphertext);

}  // namespace tarvellon::noise
