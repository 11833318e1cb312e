// Opening the encrypted link: TCP to the server's encrypted port, the identity it announces, the
// trust decision announced in one raw mode byte, the Noise handshake (the client is always the
// initiator), pinning a newly trusted identity and the login over the encrypted stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "link_store/link_store_types.hpp"
#include "noise/crypto.hpp"
#include "noise/link_error.hpp"
#include "noise/noise_frame.hpp"
#include "phone_link/server_link.hpp"

namespace tarvellon::noise {

inline constexpr std::size_t SERVER_ID_MAX_LEN = 64;
// The buffer every handshake message is written into or read out of.
inline constexpr std::size_t HANDSHAKE_BUFFER_LEN = 1024;
// How long each read of the handshake (server_id, status byte, msg2) may wait. The server's
// answers are immediate; a server that accepted the connection and then says nothing must not
// hold the session forever.
inline constexpr std::chrono::steady_clock::duration HANDSHAKE_READ_BUDGET =
    std::chrono::seconds(10);

// How the client trusts the server this time, with the raw byte that tells the server.
struct TrustMode {
  enum class Kind { Pinned, Pairing, FirstContact };
  Kind kind = Kind::FirstContact;
  PublicKey pinned{};  // Pinned: the key the server must present
  Secret32 psk;        // Pairing: the pre-shared key, in position 3

  std::uint8_t mode_byte() const;
  std::string_view pattern() const;
};

// First match wins: a pinned key, then a pairing code, then the local network; nothing when the
// server is to be refused unrecognised. Never fails.
std::optional<TrustMode> choose_trust_mode(const std::optional<PublicKey>& pinned,
                                           const std::optional<std::string>& pairing_code,
                                           std::string_view server_id, bool on_lan);

// Private IPv4 ranges, loopback and link-local; IPv6 loopback, unique-local and IPv4-mapped
// addresses of the IPv4 rules. Never fails.
bool on_lan(const asio::ip::address& address);

struct Connected {
  ServerLink link;
};
struct Failed {
  LinkError error;
};
struct IdentityChanged {
  std::string server_id;
  bool on_lan = false;
};
struct NotRecognized {};
using ConnectOutcome = std::variant<Connected, Failed, IdentityChanged, NotRecognized>;

struct NoiseConnectOptions {
  // Bound of each handshake read; running out fails with an Io error of kind TimedOut.
  std::chrono::steady_clock::duration read_budget = HANDSHAKE_READ_BUDGET;
  // Whether the connected peer counts as local; tests stand a loopback peer in for a remote one.
  bool (*peer_is_local)(const asio::ip::address&) = &on_lan;
};

// Connects to host:port, decides the trust mode, handshakes, pins on first contact or pairing,
// and logs in. A pairing pins only after the server's first message following the login has
// decrypted (the proof that it knew the code); a link that fails before pins nothing and fails
// with "login VH cifrado: {}". That message stays in the link's reader. Never fails otherwise
// than through the outcome. Runs on a strand of its own, so a handshake deadline and the read it
// cancels never race.
asio::awaitable<ConnectOutcome> noise_connect(SharedLinkStore store, std::string host,
                                              std::string product_name, std::string client_name,
                                              std::optional<std::string> pairing_code,
                                              std::uint16_t port, NoiseConnectOptions options = {});

}  // namespace tarvellon::noise
