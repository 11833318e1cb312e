// The link store: the client's static key pair and the servers it trusts, kept sealed in
// link.bin and loaded once into a shared, locked cell.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "host/locked.hpp"
#include "link_store/link_store_types.hpp"
#include "noise/crypto.hpp"

namespace tarvellon {

// 18 ASCII bytes bound to every sealed link.bin; a file sealed with another label does not open.
inline constexpr std::string_view LINK_SEAL_LABEL = "Tarvellon link.bin";
static_assert(LINK_SEAL_LABEL.size() == 18);

// <data folder>/Tarvellon/link.bin, or Tarvellon/link.bin under the working folder when there is
// no data folder. Never fails.
std::string link_store_path();

// 64 lowercase hex digits, most significant digit of each byte first. Never fails.
std::string key_hex(std::span<const std::uint8_t, 32> key);

// The compact JSON text written to link.bin. Never fails.
std::string link_store_json(const LinkStore& store);

// Strict reading of that text. Errors: "duplicate field `{}`", "missing field `{}`", wrong types
// or lengths, trailing characters, malformed JSON.
Result<LinkStore> parse_link_store(std::string_view text);

// Loads link.bin into `slot` unless a store is there already; an unreadable file gives a fresh
// key pair without peers, saved at once (a failing save is ignored). The save first moves the
// unreadable file to the first free name of link.bin.unreadable, link.bin.unreadable.1, ...
// (logged); while it cannot be moved, it is never overwritten: every save is refused. When the
// process is out of descriptors or memory the slot stays empty and the next call tries again. The
// caller holds the slot's lock, for the whole operation and never across a network wait. Never
// fails.
void load_link_store(std::optional<LinkStore>& slot);
// The same under the shared handle's own lock. Never fails.
void load_link_store(const SharedLinkStore& store);

// Writes the store through link.tmp (0600) and renames it to link.bin. Errors: the folder, the
// write, the delete of the old file or the rename (the OS text), "sellado DPAPI", or the OS text
// of the rename that could not set an unreadable link.bin aside (see load_link_store).
Status save_link_store(const LinkStore& store);

// The pinned key of `server_id`; nothing when absent or not 64 hex digits. Never fails.
std::optional<std::array<std::uint8_t, 32>> find_pinned_key(const LinkStore& store,
                                                            std::string_view server_id);

// Pins (or re-pins) `server_id`, then saves. Error: the save's.
Status pin_server(LinkStore& store, const std::string& server_id,
                  std::span<const std::uint8_t, 32> key, const std::string& label);

// Unpins `server_id` if pinned, then saves in every case. Error: the save's.
Status remove_peer(LinkStore& store, const std::string& server_id);

enum class ForgetResult { NoStore, Saved, NotSaved };
// remove_peer on a loaded store; the save's error text is dropped. Never fails.
ForgetResult forget_peer(std::optional<LinkStore>& store, const std::string& server_id);

struct KeyPair {
  noise::Secret32 priv;
  noise::PublicKey pub;
};

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256) (RFC 9180) over `ikm`. Error: OpenSSL's.
Result<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm);

// derive_key_pair over 32 random bytes. Error: no random source, or OpenSSL's.
Result<KeyPair> fresh_key_pair();

}  // namespace tarvellon
