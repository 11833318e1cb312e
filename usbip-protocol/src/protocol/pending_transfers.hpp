// The table that ties each transfer sent to the phone to the USB/IP seqnum it answers, and the
// seqnums the program gives its own (injected) transfers.
//
// The table itself holds no lock: its owner keeps it behind one asynchronous (suspending) lock
// that a sender holds from before its send until after pending_insert, so that a completion can
// never be looked up before its entry exists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "protocol/expected.hpp"

namespace tarvellon::protocol {

struct PendingTransfer {
  std::uint64_t our_pointer = 0;  // correlation key of the tracked send; low half = our_seq
  std::uint32_t seqnum = 0;       // the driver's USB/IP seqnum, or an injected one
  std::uint32_t our_seq = 0;      // the link message sequence number
  std::uint32_t direction = 0;    // 0 OUT, 1 IN
  std::uint32_t length = 0;       // the driver's transfer_buffer_length: the most IN data it takes
  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

struct TransferKey {
  std::uint32_t our_seq = 0;
  std::uint64_t our_pointer = 0;
  friend bool operator==(const TransferKey&, const TransferKey&) = default;
};

struct TransferKeyHash {
  std::size_t operator()(const TransferKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.our_pointer ^ (std::uint64_t{k.our_seq} << 32));
  }
};

// Outstanding transfers one attachment may have. A driver keeps a handful in flight (one or two
// reads per IN endpoint, the odd control or OUT transfer); beyond this bound a new submit is
// refused rather than letting the table grow without end.
inline constexpr std::size_t MAX_PENDING_TRANSFERS = 1024;

// Two maps kept in step: seqnum -> key, and key -> entry.
struct PendingTransfers {
  std::unordered_map<std::uint32_t, TransferKey> by_seqnum;
  std::unordered_map<TransferKey, PendingTransfer, TransferKeyHash> by_key;
};

// The table's only error: the seqnum is already pending.
struct DuplicateSeqnum {
  std::uint32_t seqnum = 0;
  friend bool operator==(const DuplicateSeqnum&, const DuplicateSeqnum&) = default;
};
using CorrelationError = DuplicateSeqnum;

// "DuplicateSeqnum(42)". Never fails.
std::string correlation_error_debug(const CorrelationError& e);

// Registers the entry; fails with DuplicateSeqnum (table unchanged) when its seqnum is pending.
// The caller holds the table's lock.
Expected<void, CorrelationError> pending_insert(PendingTransfers& table,
                                                const PendingTransfer& entry);

// Whether the table holds MAX_PENDING_TRANSFERS entries already. Never fails.
bool pending_full(const PendingTransfers& table);

// Removes and returns the entry of a completion; nullopt (table unchanged) when there is none.
// The caller holds the table's lock.
std::optional<PendingTransfer> pending_take(PendingTransfers& table, std::uint32_t our_seq,
                                            std::uint64_t our_pointer);

// Seqnums at or above this belong to the program's own transfers; the driver's lie below.
inline constexpr std::uint32_t INJECTED_SEQNUM_BASE = 0xF0000000;

// Process-wide, shared by every attachment.
inline std::atomic<std::uint32_t> NEXT_INJECTED_SEQNUM{INJECTED_SEQNUM_BASE};

// The next injected seqnum from the given counter: 0xF0000000 ... 0xFFFFFFFF, then 0xF0000000
// again. Never fails.
std::uint32_t next_injected_seqnum(std::atomic<std::uint32_t>& counter);
// The same from NEXT_INJECTED_SEQNUM. Never fails.
std::uint32_t next_injected_seqnum();

}  // namespace tarvellon::protocol
