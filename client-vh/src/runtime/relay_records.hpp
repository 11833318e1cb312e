// The records an attachment's tasks share to relay transfers between the driver and the phone:
// the pending-transfer table behind its asynchronous lock, the session broadcast of completion
// notices and the announce slot. The USB/IP connection's write half is in usbip_writer.hpp.
//
// Lock order everywhere: the table, then the link writer. The USB/IP writer is taken alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/async/async_mutex.hpp"
#include "host/async/broadcast.hpp"
#include "host/shared_state.hpp"
#include "protocol/pending_transfers.hpp"

namespace tarvellon {

inline constexpr std::size_t SESSION_BROADCAST_CAPACITY = 64;

// The completion of an injected transfer, or of the driver's SET_CONFIGURATION(1) marked in the
// announce slot.
struct CompletionNotice {
  std::uint32_t our_seq = 0;
  std::int32_t status = 0;  // the phone's status; 0 or positive is success
  friend bool operator==(const CompletionNotice&, const CompletionNotice&) = default;
};

using SessionBroadcast = async::Broadcast<CompletionNotice>;

// The driver's last SET_CONFIGURATION(1): set by the USB/IP reader, never cleared.
struct AnnounceSlot {
  bool armed = false;
  std::uint32_t our_seq = 0;
};
using SharedAnnounceSlot = std::shared_ptr<Locked<AnnounceSlot>>;

// Whether the slot is armed with `our_seq`. Never fails.
inline bool announce_slot_matches(const SharedAnnounceSlot& slot, std::uint32_t our_seq) {
  return slot->with([&](const AnnounceSlot& s) { return s.armed && s.our_seq == our_seq; });
}

using SharedPendingTransfers = std::shared_ptr<async::AsyncLocked<protocol::PendingTransfers>>;

}  // namespace tarvellon
