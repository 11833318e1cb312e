#include "noise/link_params.hpp"

#include <algorithm>

namespace tarvellon::noise {

namespace {
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::array<std::uint8_t, LINK_PROLOGUE_LEN> link_prologue(std::uint8_t mode) {
  std::array<std::uint8_t, LINK_PROLOGUE_LEN> out{};
  std::copy(LINK_PROLOGUE_LABEL.begin(), LINK_PROLOGUE_LABEL.end(), out.begin());
  out[LINK_PROLOGUE_LEN - 1] = mode;
  return out;
}

Secret32 derive_pairing_psk(std::string_view code, std::string_view server_id) {
  // One expansion block is exactly the 32 bytes needed. HMAC hashes a salt longer than its block.
  const Secret32 prk = hmac_sha256(bytes_of(server_id), {bytes_of(code)});
  const std::uint8_t one = 1;
  return hmac_sha256(prk.view(), {bytes_of(PAIRING_PSK_INFO), ByteView(&one, 1)});
}

}  // namespace tarvellon::noise
