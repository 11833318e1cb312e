/*
 * Runs the Noise XX and XXpsk3 handshakes with X25519, ChaChaPoly and BLAKE2s, then splits the
 * result into two transport cipher states. create checks the name and the psk, then seeds the hash
 * h and the chaining key ck from the protocol name and mixes in the prologue. write_message and
 * read_message take turns by step_ and initiator_: step 0 carries the initiator's e, step 1 the
 * responder's e, ee, s, es, and step 2 the initiator's s, se and, for XXpsk3, psk. Each token
 * feeds h and ck, and cs_ encrypts static keys and payloads with h as associated data.
 * into_transport works only after step 3.
 */
#include "noise/handshake.hpp"

#include <algorithm>
#include <limits>

namespace tarvellon::noise {

namespace {

// A counter at 2^64-1 is refused, so that value is never used as a nonce and the state stops
// working there.
constexpr std::uint64_t NONCE_EXHAUSTED = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view XX_NAME = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view XXPSK3_NAME = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";

ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// HKDF of the Noise framework over HMAC-BLAKE2s: two or three outputs from one chaining key.
struct Hkdf3 {
  Secret32 o1, o2, o3;
};
// temp = HMAC(ck, ikm), o1 = HMAC(temp, 0x01), o2 = HMAC(temp, o1 || 0x02), and o3 = HMAC(temp, o2
// || 0x03) only when three outputs are asked for; otherwise o3 keeps its default.
Hkdf3 noise_hkdf(const Secret32& ck, ByteView ikm, int outputs) {
  const std::uint8_t one = 1, two = 2, three = 3;
  Secret32 temp = hmac_blake2s(ck.view(), {ikm});
  Hkdf3 out;
  out.o1 = hmac_blake2s(temp.view(), {ByteView(&one, 1)});
  out.o2 = hmac_blake2s(temp.view(), {out.o1.view(), ByteView(&two, 1)});
  if (outputs == 3) out.o3 = hmac_blake2s(temp.view(), {out.o2.view(), ByteView(&three, 1)});
  return out;
}

}  // namespace

// Each sealed message uses the current counter and then raises it, so the first message under a
// key uses nonce 0 and the second nonce 1. Without a key the counter does not move.
Result<Bytes> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  if (!key_) return Bytes(plaintext.begin(), plaintext.end());
  if (nonce_ == NONCE_EXHAUSTED) return Error("nonce exhausted");
  Bytes out = aead_seal(*key_, nonce_, ad, plaintext);
  ++nonce_;
  return out;
}

// The counter moves only on a successful open, so a rejected tag leaves it where it was.
Result<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == NONCE_EXHAUSTED) return Error("nonce exhausted");
  auto out = aead_open(*key_, nonce_, ad, ciphertext);
  if (out) ++nonce_;
  return out;
}

std::optional<Pattern> parse_protocol_name(std::string_view name) {
  if (name == XX_NAME) return Pattern::XX;
  if (name == XXPSK3_NAME) return Pattern::XXpsk3;
  return std::nullopt;
}

// Checks run in order: the name, then whether a psk is given for the pattern, then the static key.
// The state is built only after all three pass.
Result<HandshakeState> HandshakeState::create(const HandshakeConfig& config) {
  auto pattern = parse_protocol_name(config.protocol_name);
  if (!pattern) return Error("unsupported protocol: " + std::string(config.protocol_name));
  if (*pattern == Pattern::XXpsk3 && !config.psk) return Error("psk required");
  if (*pattern == Pattern::XX && config.psk) return Error("psk not used by pattern");
  auto s_pub = x25519_public(config.local_static);
  if (!s_pub) return Error("invalid local static key");

  HandshakeState hs;
  hs.pattern_ = *pattern;
  hs.initiator_ = config.initiator;
  hs.s_ = config.local_static;
  hs.s_pub_ = *s_pub;
  hs.psk_ = config.psk;
  hs.fixed_e_ = config.ephemeral;
  // Both names are longer than the hash, so h starts as their hash.
  hs.h_ = blake2s({bytes_of(config.protocol_name)});
  // ck starts equal to h. The prologue then enters h, so both sides must pass the same prologue: h
  // is the associated data of every later encryption.
  hs.ck_ = Secret32(hs.h_);
  hs.mix_hash(config.prologue);
  return hs;
}

void HandshakeState::mix_hash(ByteView data) {
  h_ = blake2s({h_, data});
}

void HandshakeState::mix_key(ByteView ikm) {
  auto out = noise_hkdf(ck_, ikm, 2);
  ck_ = out.o1;
  cs_ = CipherState(out.o2);
}

void HandshakeState::mix_key_and_hash(ByteView ikm) {
  auto out = noise_hkdf(ck_, ikm, 3);
  ck_ = out.o1;
  mix_hash(out.o2.view());
  cs_ = CipherState(out.o3);
}

// The associated data is h before this message. h then absorbs the output (plaintext while cs_ has
// no key) only when the call succeeds.
Result<Bytes> HandshakeState::encrypt_and_hash(ByteView plaintext) {
  auto ct = cs_.encrypt_with_ad(h_, plaintext);
  if (ct) mix_hash(*ct);
  return ct;
}

// h absorbs the received ciphertext rather than the plaintext, so it matches what the writer
// hashed.
Result<Bytes> HandshakeState::decrypt_and_hash(ByteView ciphertext) {
  auto pt = cs_.decrypt_with_ad(h_, ciphertext);
  if (pt) mix_hash(ciphertext);
  return pt;
}

// An absent remote key fails with "dh failed". An X25519 error is passed up. Otherwise the shared
// secret rekeys cs_ through mix_key, which starts a fresh CipherState with nonce 0.
Status HandshakeState::mix_dh(const Secret32& priv, const std::optional<PublicKey>& pub) {
  if (!pub) return Error("dh failed");
  auto shared = x25519(priv, *pub);
  if (!shared) return std::move(shared).error();
  mix_key(shared->view());
  return {};
}

// Message tokens of XX:  -> e   <- e, ee, s, es   -> s, se   (XXpsk3 adds psk after se).
Result<Bytes> HandshakeState::write_message(ByteView payload) {
  if (is_finished()) return Error("handshake finished");
  if (!is_my_turn()) return Error("not our turn");
  Bytes out;
  auto append = [&out](ByteView b) { out.insert(out.end(), b.begin(), b.end()); };
  // A fixed ephemeral from the config replaces the random one. Under a psk the ephemeral public
  // key also goes through mix_key, as the psk patterns require.
  auto write_e = [&]() -> Status {
    if (fixed_e_) {
      e_ = *fixed_e_;
    } else {
      e_.emplace();
      if (auto st = random_bytes(e_->span()); !st) return st;
    }
    auto pub = x25519_public(*e_);
    if (!pub) return std::move(pub).error();
    e_pub_ = *pub;
    append(e_pub_);
    mix_hash(e_pub_);
    if (psk_) mix_key(e_pub_);
    return {};
  };
  auto write_s = [&]() -> Status {
    // At step 1 cs_ is already keyed by ee, so the static key goes out as 32 bytes plus a tag. A
    // keyless cs_ would send it in clear.
    auto ct = encrypt_and_hash(s_pub_);
    if (!ct) return std::move(ct).error();
    append(*ct);
    return {};
  };

  Status st;
  switch (step_) {
    case 0:  // initiator: e
      st = write_e();
      break;
    case 1:  // responder: e, ee, s, es
      // ee: our ephemeral with the peer's ephemeral read at step 0.
      if (st = write_e(); !st) break;
      if (st = mix_dh(*e_, re_); !st) break;
      if (st = write_s(); !st) break;
      // es on the responder side: our static key with the initiator's ephemeral.
      st = mix_dh(s_, re_);
      break;
    default:  // initiator: s, se [, psk]
      if (st = write_s(); !st) break;
      // se on the initiator side: our static key with the responder's ephemeral.
      st = mix_dh(s_, re_);
      // The psk is mixed only after se succeeds. create has already ensured psk_ is set for
      // XXpsk3.
      if (st && pattern_ == Pattern::XXpsk3) mix_key_and_hash(psk_->view());
      break;
  }
  if (!st) return std::move(st).error();
  // The payload is encrypted last, under the key left by every token of this message.
  auto ct = encrypt_and_hash(payload);
  if (!ct) return std::move(ct).error();
  append(*ct);
  // The limit applies to the whole message, tokens and tags included. step_ advances only after
  // the message passes this check.
  if (out.size() > MAX_MESSAGE_LEN) return Error("message too large");
  ++step_;
  return out;
}

Result<Bytes> HandshakeState::read_message(ByteView message) {
  if (is_finished()) return Error("handshake finished");
  if (is_my_turn()) return Error("not our turn");
  // An oversized message is refused before any of it is parsed.
  if (message.size() > MAX_MESSAGE_LEN) return Error("message too large");
  std::size_t pos = 0;
  // Returns nothing when fewer than n bytes remain; pos never exceeds the size, so the subtraction
  // cannot wrap.
  auto take = [&](std::size_t n) -> std::optional<ByteView> {
    if (message.size() - pos < n) return std::nullopt;
    ByteView v = message.subspan(pos, n);
    pos += n;
    return v;
  };
  // The ephemeral arrives in clear as exactly KEY_LEN bytes and is hashed the same way write_e
  // hashes it, psk mixing included.
  auto read_e = [&]() -> Status {
    auto v = take(KEY_LEN);
    if (!v) return Error("message too short");
    PublicKey e{};
    std::copy(v->begin(), v->end(), e.begin());
    re_ = e;
    mix_hash(e);
    if (psk_) mix_key(e);
    return {};
  };
  auto read_s = [&]() -> Status {
    // The static key travels encrypted here: 32 bytes and a tag.
    auto v = take(KEY_LEN + TAG_LEN);
    if (!v) return Error("message too short");
    auto pt = decrypt_and_hash(*v);
    if (!pt) return std::move(pt).error();
    PublicKey s{};
    std::copy(pt->begin(), pt->end(), s.begin());
    rs_ = s;
    return {};
  };

  Status st;
  switch (step_) {
    case 0:  // responder reads: e
      st = read_e();
      break;
    case 1:  // initiator reads: e, ee, s, es
      if (st = read_e(); !st) break;
      if (st = mix_dh(*e_, re_); !st) break;
      if (st = read_s(); !st) break;
      // es on the initiator side: our ephemeral with the responder's static key just decrypted.
      st = mix_dh(*e_, rs_);
      break;
    default:  // responder reads: s, se [, psk]
      if (st = read_s(); !st) break;
      // se on the responder side: our ephemeral with the initiator's static key.
      st = mix_dh(*e_, rs_);
      if (st && pattern_ == Pattern::XXpsk3) mix_key_and_hash(psk_->view());
      break;
  }
  if (!st) return std::move(st).error();
  // Every byte after the tokens is the payload ciphertext.
  auto payload = decrypt_and_hash(message.subspan(pos));
  if (!payload) return std::move(payload).error();
  ++step_;
  return payload;
}

// HKDF of ck with empty input gives two keys. The initiator sends with the first and the responder
// receives with it, so each side's send key is the other's receive key. Being const, it yields the
// same fresh states, with nonces at 0, on every call.
Result<TransportState> HandshakeState::into_transport() const {
  if (!is_finished()) return Error("handshake not finished");
  auto out = noise_hkdf(ck_, {}, 2);
  CipherState c1(out.o1), c2(out.o2);
  if (initiator_) return TransportState{c1, c2};
  return TransportState{c2, c1};
}

}  // namespace tarvellon::noise
