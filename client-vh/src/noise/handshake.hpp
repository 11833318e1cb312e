// The Noise Protocol Framework (revision 34) for the two patterns the phone link speaks:
// Noise_XX_25519_ChaChaPoly_BLAKE2s and Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "noise/crypto.hpp"

namespace tarvellon::noise {

// Largest Noise message, handshake or transport.
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;

// One direction's key and nonce counter.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Secret32& key) : key_(key) {}

  bool has_key() const { return key_.has_value(); }
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t n) { nonce_ = n; }

  // Without a key the plaintext passes unchanged. Fails when the counter has reached 2^64-1.
  Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
  // Fails on a reached counter or a tag that does not verify; the counter then stays put.
  Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

 private:
  std::optional<Secret32> key_;
  std::uint64_t nonce_ = 0;
};

// The two transport cipher states of one side after the handshake.
struct TransportState {
  CipherState send;
  CipherState recv;
};

enum class Pattern { XX, XXpsk3 };

// The pattern of a full protocol name; nothing for any name this program does not speak.
std::optional<Pattern> parse_protocol_name(std::string_view name);

struct HandshakeConfig {
  std::string_view protocol_name;
  bool initiator = true;
  ByteView prologue;
  Secret32 local_static;              // private key
  std::optional<Secret32> psk;        // required by XXpsk3, refused by XX
  std::optional<Secret32> ephemeral;  // fixed ephemeral private key (test vectors only)
};

class HandshakeState {
 public:
  // Errors: "unsupported protocol: {name}", "psk required", "psk not used by pattern",
  // "invalid local static key".
  static Result<HandshakeState> create(const HandshakeConfig& config);

  // Writes the next message carrying `payload`. Errors: "not our turn", "handshake finished",
  // "message too large", a key error.
  Result<Bytes> write_message(ByteView payload);
  // Reads the next message and returns its payload. Errors: "not our turn", "handshake finished",
  // "message too short", "message too large", "decrypt error", "dh failed".
  Result<Bytes> read_message(ByteView message);

  bool is_finished() const { return step_ == 3; }
  bool is_my_turn() const { return !is_finished() && ((step_ % 2 == 0) == initiator_); }
  // The peer's static public key, known after message 2 (initiator) or 3 (responder).
  const std::optional<PublicKey>& remote_static() const { return rs_; }
  const std::array<std::uint8_t, HASH_LEN>& handshake_hash() const { return h_; }

  // Split into the transport cipher states of this side. Error: "handshake not finished".
  Result<TransportState> into_transport() const;

 private:
  HandshakeState() = default;

  void mix_hash(ByteView data);
  void mix_key(ByteView ikm);
  void mix_key_and_hash(ByteView ikm);
  Result<Bytes> encrypt_and_hash(ByteView plaintext);
  Result<Bytes> decrypt_and_hash(ByteView ciphertext);
  Status mix_dh(const Secret32& priv, const std::optional<PublicKey>& pub);

  Pattern pattern_ = Pattern::XX;
  bool initiator_ = true;
  int step_ = 0;  // messages done
  Secret32 ck_;
  std::array<std::uint8_t, HASH_LEN> h_{};
  CipherState cs_;
  Secret32 s_;
  PublicKey s_pub_{};
  std::optional<Secret32> e_;
  PublicKey e_pub_{};
  std::optional<Secret32> fixed_e_;
  std::optional<PublicKey> re_;
  std::optional<PublicKey> rs_;
  std::optional<Secret32> psk_;
};

}  // namespace tarvellon::noise
