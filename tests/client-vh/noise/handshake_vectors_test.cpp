/*
 * Replays the published-style Noise test vectors for the XX and XXpsk3 patterns with BLAKE2s
 * through HandshakeState and the TransportState it produces. Each vector builds an initiator and a
 * responder from its fixed keys, so the bytes written must match the recorded ciphertexts exactly.
 * Message ordering and the key-learning points of XX are checked along the way. A second test
 * tampers with the second and third handshake messages and expects the reader to reject them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "noise/handshake.hpp"

namespace tarvellon::noise {
namespace {

// Parses two hex digits per byte; a trailing odd digit is dropped because the loop needs i + 1 to
// be in range, and an empty string gives empty bytes. std::stoi throws on a pair that is not hex.
Bytes unhex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lowercase, high nibble first, so 0xA5 becomes "a5"; comparing hex strings makes gtest failures
// print readable values.
std::string hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

nlohmann::json load_vectors() {
  std::ifstream in(std::string(TARVELLON_TESTDATA_DIR) + "/noise/targets-XX-XXpsk3-BLAKE2s.json");
  // EXPECT_TRUE only records the failure, so parse still runs on a bad stream and throws from
  // there.
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

// Vector keys carry an "init_" or "resp_" prefix, so one function builds either side; the fixed
// ephemeral key is what makes write_message deterministic.
HandshakeState make_side(const nlohmann::json& v, bool initiator) {
  const char* p = initiator ? "init_" : "resp_";
  const std::string name = v["protocol_name"];
  Bytes prologue = unhex(v[std::string(p) + "prologue"]);
  HandshakeConfig cfg;
  cfg.protocol_name = name;
  cfg.initiator = initiator;
  cfg.prologue = prologue;
  cfg.local_static = Secret32(unhex(v[std::string(p) + "static"]));
  cfg.ephemeral = Secret32(unhex(v[std::string(p) + "ephemeral"]));
  const auto& psks = v[std::string(p) + "psks"];
  // Only the first listed psk is used, and an empty list leaves the config without a psk, as plain
  // XX requires.
  if (!psks.empty()) cfg.psk = Secret32(unhex(psks[0]));
  auto hs = HandshakeState::create(cfg);
  EXPECT_TRUE(hs.ok()) << name << ": " << hs.error().text();
  return std::move(hs).value();
}

TEST(NoiseVectors, EveryVectorReplaysInBothRoles) {
  const auto doc = load_vectors();
  const auto& vectors = doc["vectors"];
  ASSERT_FALSE(vectors.empty());
  int with_hash = 0;
  for (std::size_t vi = 0; vi < vectors.size(); ++vi) {
    const auto& v = vectors[vi];
    SCOPED_TRACE("vector " + std::to_string(vi) + " " + v["protocol_name"].get<std::string>());
    HandshakeState init = make_side(v, true);
    HandshakeState resp = make_side(v, false);
    std::optional<TransportState> t_init, t_resp;
    const auto& messages = v["messages"];
    // XX has three handshake messages; any later messages in a vector are transport messages.
    ASSERT_GE(messages.size(), 3u);
    for (std::size_t mi = 0; mi < messages.size(); ++mi) {
      SCOPED_TRACE("message " + std::to_string(mi));
      const auto& m = messages[mi];
      const bool from_initiator = m["sender"] == "initiator";
      const Bytes payload = unhex(m["payload"]);
      const Bytes ciphertext = unhex(m["ciphertext"]);
      if (mi < 3) {
        HandshakeState& writer = from_initiator ? init : resp;
        HandshakeState& reader = from_initiator ? resp : init;
        // The vector's sender field must agree with the state machine's own idea of whose turn it
        // is.
        ASSERT_TRUE(writer.is_my_turn());
        auto written = writer.write_message(payload);
        ASSERT_TRUE(written.ok()) << written.error().text();
        EXPECT_EQ(hex(*written), hex(ciphertext));
        auto read = reader.read_message(ciphertext);
        ASSERT_TRUE(read.ok()) << read.error().text();
        EXPECT_EQ(hex(*read), hex(payload));
        if (mi == 1) {
          // The initiator knows the responder's static key once message 2 is read.
          ASSERT_TRUE(init.remote_static().has_value());
          // The vector stores the private static key; the responder's message carries the matching
          // X25519 public key, which is what the initiator should now hold.
          Secret32 rs(unhex(v["resp_static"]));
          EXPECT_EQ(hex(*init.remote_static()), hex(*x25519_public(rs)));
        }
        if (mi == 2) {
          // The third message finishes both sides, and both must agree on the transcript hash even
          // for vectors that do not record one.
          ASSERT_TRUE(init.is_finished() && resp.is_finished());
          EXPECT_EQ(hex(init.handshake_hash()), hex(resp.handshake_hash()));
          if (v.contains("handshake_hash")) {
            ++with_hash;
            EXPECT_EQ(hex(init.handshake_hash()), v["handshake_hash"].get<std::string>());
          }
          // In XX the initiator's static key travels only in the third message, so the responder
          // can check it only here.
          ASSERT_TRUE(resp.remote_static().has_value());
          Secret32 is(unhex(v["init_static"]));
          EXPECT_EQ(hex(*resp.remote_static()), hex(*x25519_public(is)));
          // The transport states exist only from this point, so every later message depends on the
          // handshake branch having run first.
          t_init = *init.into_transport();
          t_resp = *resp.into_transport();
        }
      } else {
        TransportState& writer = from_initiator ? *t_init : *t_resp;
        TransportState& reader = from_initiator ? *t_resp : *t_init;
        // Transport messages in the vectors use empty associated data.
        auto ct = writer.send.encrypt_with_ad({}, payload);
        ASSERT_TRUE(ct.ok());
        EXPECT_EQ(hex(*ct), hex(ciphertext));
        auto pt = reader.recv.decrypt_with_ad({}, ciphertext);
        ASSERT_TRUE(pt.ok()) << pt.error().text();
        EXPECT_EQ(hex(*pt), hex(payload));
      }
    }
  }
  // Guards against a data file where no vector recorded a hash, which would let the hash
  // comparison silently never run.
  EXPECT_GT(with_hash, 0);
}

// A reader must refuse a message that any single changed bit has spoiled.
TEST(NoiseVectors, ChangedHandshakeBytesAreRefused) {
  const auto doc = load_vectors();
  for (const auto& v : doc["vectors"]) {
    const auto& messages = v["messages"];
    // Only the second and third messages are tampered with here.
    for (std::size_t mi = 1; mi < 3; ++mi) {
      HandshakeState init = make_side(v, true);
      HandshakeState resp = make_side(v, false);
      // The reader gets the vector's ciphertext, and the writer writes its own copy only to move
      // its state forward; that output is not compared.
      for (std::size_t k = 0; k < mi; ++k) {
        HandshakeState& reader = (k % 2 == 0) ? resp : init;
        ASSERT_TRUE(reader.read_message(unhex(messages[k]["ciphertext"])).ok());
        ASSERT_TRUE(((k % 2 == 0) ? init : resp).write_message(unhex(messages[k]["payload"])).ok());
      }
      Bytes bad = unhex(messages[mi]["ciphertext"]);
      // Noise ends an encrypted payload with its authentication tag, so flipping the low bit of
      // the last byte spoils the tag.
      bad[bad.size() - 1] ^= 0x01;
      // Even-numbered messages come from the initiator, so the responder reads them.
      HandshakeState& reader = (mi % 2 == 0) ? resp : init;
      auto r = reader.read_message(bad);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "decrypt error");
    }
  }
}

}  // namespace
}  // namespace tarvellon::noise
