/*
 * Unit checks for the pieces under the Noise link: the pairing key derivation is compared against
 * OpenSSL's HKDF, the prologue layout is checked, and CipherState's nonce counter is exercised on
 * success, failure and exhaustion. HandshakeState is checked for rejected configurations and
 * out-of-turn calls, and LinkError for the exact text of each of its kinds.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cerrno>
#include <limits>
#include <string>

#include "noise/handshake.hpp"
#include "noise/link_error.hpp"
#include "noise/link_params.hpp"

namespace tarvellon::noise {
namespace {

// A view over the string's own characters without copying; it is valid only while the string
// lives.
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies the secret out so EXPECT_EQ can compare and print it.
Bytes to_bytes(const Secret32& s) {
  return Bytes(s.view().begin(), s.view().end());
}

// OpenSSL's own HKDF, as an independent reference for the pairing key.
Bytes openssl_hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // HKDF in its default extract-then-expand mode, with salt, input key material and info given as
  // octet strings; the const_casts are there only because OSSL_PARAM takes non-const pointers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // Thirty-two bytes, the size of a Secret32.
  Bytes out(32);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The cases cover a short id, a 64-byte id and a multibyte UTF-8 id.
TEST(PairingKey, IsHkdfSha256OfCodeSaltedWithServerId) {
  struct Case {
    std::string code, server_id;
  } cases[] = {{"123456", "movil-de-ana"},
               {"000000", "x"},
               {"987654", std::string(64, 's')},
               {"123456", "teléfono"}};
  for (const auto& c : cases) {
    Secret32 psk = derive_pairing_psk(c.code, c.server_id);
    // Argument order is salt, key, info, so the server id is the salt and the six-digit code is
    // the key material.
    Bytes want = openssl_hkdf_sha256(c.server_id, c.code, PAIRING_PSK_INFO);
    EXPECT_EQ(to_bytes(psk), want) << c.server_id;
  }
  // A one-digit change in the code must give a different key.
  EXPECT_NE(to_bytes(derive_pairing_psk("123456", "a")),
            to_bytes(derive_pairing_psk("123457", "a")));
}

TEST(Prologue, IsTheLabelThenTheModeByte) {
  // The prologue is 17 bytes: the 16-byte label, then the mode at index 16.
  for (std::uint8_t mode : {MODE_PAIRING, MODE_PINNED, MODE_FIRST_CONTACT}) {
    auto p = link_prologue(mode);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 16), LINK_PROLOGUE_LABEL);
    EXPECT_EQ(p[16], mode);
  }
}

TEST(CipherStateTest, CounterAndFailures) {
  Secret32 key;
  key.data()[0] = 9;
  // Both states share one key, so recv opens what send seals as long as the nonces line up.
  CipherState send(key), recv(key);
  auto c0 = send.encrypt_with_ad({}, bytes_of("uno"));
  auto c1 = send.encrypt_with_ad({}, bytes_of("dos"));
  ASSERT_TRUE(c0.ok() && c1.ok());
  // Each successful encrypt advances the counter by one, so two encrypts leave it at 2.
  EXPECT_EQ(send.nonce(), 2u);
  // Out of order: the tag does not verify and the counter stays where it was.
  auto wrong = recv.decrypt_with_ad({}, *c1);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(recv.nonce(), 0u);
  // Opening c0 and then c1 in order works, which shows the failed attempt did not move the
  // counter.
  EXPECT_TRUE(recv.decrypt_with_ad({}, *c0).ok());
  EXPECT_TRUE(recv.decrypt_with_ad({}, *c1).ok());
  // Different associated data does not open.
  auto c2 = send.encrypt_with_ad(bytes_of("ad"), bytes_of("tres"));
  EXPECT_FALSE(recv.decrypt_with_ad(bytes_of("ae"), *c2).ok());

  // The last counter value is never used.
  send.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(send.encrypt_with_ad({}, bytes_of("x")).ok());
  EXPECT_FALSE(send.encrypt_with_ad({}, bytes_of("x")).ok());
  // Decryption is refused at the maximum counter as well.
  recv.set_nonce(std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(recv.decrypt_with_ad({}, *c0).ok());

  // Without a key the bytes pass unchanged.
  CipherState none;
  EXPECT_EQ(*none.encrypt_with_ad({}, bytes_of("claro")),
            Bytes(bytes_of("claro").begin(), bytes_of("claro").end()));
}

// Each case must be rejected with exactly this text: an unknown protocol name, a psk pattern
// without a psk, and a psk given to plain XX.
TEST(HandshakeSetup, RefusesWrongSetupsAndTurns) {
  Secret32 key;
  key.data()[3] = 1;
  Secret32 psk;
  struct Case {
    std::string_view name;
    bool with_psk;
    const char* error;
  } cases[] = {
      {"Noise_XX_25519_AESGCM_SHA256", false, "unsupported protocol: Noise_XX_25519_AESGCM_SHA256"},
      {PATTERN_XXPSK3, false, "psk required"},
      {PATTERN_XX, true, "psk not used by pattern"},
  };
  for (const auto& c : cases) {
    HandshakeConfig cfg;
    cfg.protocol_name = c.name;
    cfg.local_static = key;
    if (c.with_psk) cfg.psk = psk;
    auto hs = HandshakeState::create(cfg);
    ASSERT_FALSE(hs.ok());
    EXPECT_EQ(hs.error().text(), c.error);
  }
  // This state acts as the XX initiator, which writes first, so reading is out of turn.
  HandshakeConfig cfg;
  cfg.protocol_name = PATTERN_XX;
  cfg.local_static = key;
  auto init = HandshakeState::create(cfg);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->read_message(Bytes(32)).error().text(), "not our turn");
  // Before any message no remote static key is known, and into_transport is refused until all
  // three messages have passed.
  EXPECT_FALSE(init->remote_static().has_value());
  EXPECT_EQ(init->into_transport().error().text(), "handshake not finished");
  cfg.initiator = false;
  auto resp = HandshakeState::create(cfg);
  EXPECT_EQ(resp->write_message({}).error().text(), "not our turn");
  // A responder's first message must hold at least the 32-byte ephemeral key, so 31 bytes is
  // refused before any other parsing.
  EXPECT_EQ(resp->read_message(Bytes(31)).error().text(), "message too short");
}

// Handshake text is quoted with quotes and backslashes escaped, so a "b" \c becomes "a \"b\" \\c";
// io errors show the OS code, a kind name and the OS message.
TEST(LinkErrorText, ShapesOfEachKind) {
  struct Case {
    LinkError error;
    std::string text;
  } cases[] = {
      {LinkError::rejected(2), "Rejected(2)"},
      {LinkError::rejected(255), "Rejected(255)"},
      {LinkError::too_large(), "TooLarge"},
      {LinkError::static_mismatch(), "StaticMismatch"},
      {LinkError::handshake("msg2: decrypt error"), "Handshake(\"msg2: decrypt error\")"},
      {LinkError::handshake("a \"b\" \\c"), "Handshake(\"a \\\"b\\\" \\\\c\")"},
      {LinkError::io(std::error_code(ECONNREFUSED, std::system_category())),
       "Io(Os { code: " + std::to_string(ECONNREFUSED) + ", kind: ConnectionRefused, message: \"" +
           std::error_code(ECONNREFUSED, std::system_category()).message() + "\" })"},
      {LinkError::io_text("early eof"), "Io(early eof)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The reconnect loop looks for "refused" in a refused connection's text.
  EXPECT_NE(LinkError::io(std::error_code(ECONNREFUSED, std::system_category()))
                .to_string()
                .find("refused"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvellon::noise
