// The handshake readers on bytes from the network: the responder reading message 1 and
// message 3, and the initiator reading message 2, in both patterns. The first input byte picks
// the case; the rest is the message.
#include <cstdint>
#include <cstdlib>

#include "noise/handshake.hpp"
#include "noise/link_params.hpp"

namespace {

using namespace tarvellon::noise;

Secret32 fixed(std::uint8_t seed) {
  Secret32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

HandshakeState make(bool initiator, bool psk) {
  HandshakeConfig cfg;
  cfg.protocol_name = psk ? PATTERN_XXPSK3 : PATTERN_XX;
  cfg.initiator = initiator;
  auto prologue = link_prologue(psk ? MODE_PAIRING : MODE_FIRST_CONTACT);
  cfg.prologue = prologue;
  cfg.local_static = fixed(initiator ? 1 : 2);
  cfg.ephemeral = fixed(initiator ? 3 : 4);
  if (psk) cfg.psk = derive_pairing_psk("123456", "movil");
  auto hs = HandshakeState::create(cfg);
  if (!hs) std::abort();
  return std::move(hs).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 3;
  const bool psk = (data[0] & 0x80) != 0;
  const ByteView msg(data + 1, size - 1);
  HandshakeState init = make(true, psk);
  HandshakeState resp = make(false, psk);
  switch (which) {
    case 0:
      (void)resp.read_message(msg);
      break;
    case 1: {
      auto m1 = init.write_message({});
      if (!m1) std::abort();
      if (auto r = init.read_message(msg); r && !init.remote_static()) std::abort();
      break;
    }
    default: {
      auto m1 = init.write_message({});
      if (!m1 || !resp.read_message(*m1)) std::abort();
      auto m2 = resp.write_message({});
      if (!m2) std::abort();
      if (auto r = resp.read_message(msg); r) {
        if (!resp.remote_static() || !resp.into_transport()) std::abort();
      }
      break;
    }
  }
  return 0;
}
