// Values the client and the phone server must agree on for the encrypted link: the prologue
// label, the pairing-key derivation label and the mode bytes. Included by both sides.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "noise/crypto.hpp"

namespace tarvellon::noise {

// 16 ASCII bytes that open every handshake's prologue.
inline constexpr std::string_view LINK_PROLOGUE_LABEL = "TarvellonNoise/1";
static_assert(LINK_PROLOGUE_LABEL.size() == 16);

// 24 ASCII bytes: the HKDF info of the pairing key.
inline constexpr std::string_view PAIRING_PSK_INFO = "tarvellon pairing psk v1";
static_assert(PAIRING_PSK_INFO.size() == 24);

inline constexpr std::string_view PATTERN_XX = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view PATTERN_XXPSK3 = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";

// The raw byte the client sends to announce how it trusts the server.
inline constexpr std::uint8_t MODE_PAIRING = 1;
inline constexpr std::uint8_t MODE_PINNED = 2;
inline constexpr std::uint8_t MODE_FIRST_CONTACT = 3;

inline constexpr std::size_t LINK_PROLOGUE_LEN = 17;

// The label followed by the mode byte. Never fails.
std::array<std::uint8_t, LINK_PROLOGUE_LEN> link_prologue(std::uint8_t mode);

// HKDF-SHA256(salt = server_id, ikm = code, info = PAIRING_PSK_INFO), 32 bytes. Never fails.
Secret32 derive_pairing_psk(std::string_view code, std::string_view server_id);

}  // namespace tarvellon::noise
