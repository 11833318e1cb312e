// The client's Noise identity and the servers it trusts, as kept in link.bin.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/locked.hpp"

namespace tarvellon {

struct PinnedPeer {
  std::string static_hex;  // server's static key, 64 lowercase hex digits
  std::string label;       // host part of the address the server was pinned with

  friend bool operator==(const PinnedPeer&, const PinnedPeer&) = default;
};

struct LinkStore {
  std::string our_priv;                     // 64 lowercase hex digits
  std::string our_pub;                      // 64 lowercase hex digits; written, never read back
  std::map<std::string, PinnedPeer> peers;  // keyed by server_id, byte order

  friend bool operator==(const LinkStore&, const LinkStore&) = default;
};

// The loaded link store shared by the connect step and the interface server; absent until the
// first load.
using SharedLinkStore = std::shared_ptr<Locked<std::optional<LinkStore>>>;

}  // namespace tarvellon
