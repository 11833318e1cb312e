/*
 * Keeps the pending table's two maps in step on insert and take, and hands out seqnums for
 * injected transfers from an atomic counter.
 */
#include "protocol/pending_transfers.hpp"

namespace tarvellon::protocol {

std::string correlation_error_debug(const CorrelationError& e) {
  return "DuplicateSeqnum(" + std::to_string(e.seqnum) + ")";
}

Expected<void, CorrelationError> pending_insert(PendingTransfers& table,
                                                const PendingTransfer& entry) {
  const TransferKey key{entry.our_seq, entry.our_pointer};
  // by_seqnum is tried first, so a duplicate seqnum leaves both maps untouched.
  auto [it, inserted] = table.by_seqnum.try_emplace(entry.seqnum, key);
  if (!inserted) return DuplicateSeqnum{entry.seqnum};
  // An entry already stored under the same key is replaced.
  table.by_key.insert_or_assign(key, entry);
  return {};
}

bool pending_full(const PendingTransfers& table) {
  return table.by_seqnum.size() >= MAX_PENDING_TRANSFERS;
}

std::optional<PendingTransfer> pending_take(PendingTransfers& table, std::uint32_t our_seq,
                                            std::uint64_t our_pointer) {
  auto it = table.by_key.find(TransferKey{our_seq, our_pointer});
  if (it == table.by_key.end()) return std::nullopt;
  PendingTransfer entry = it->second;
  table.by_key.erase(it);
  // The seqnum is freed as well, so the same seqnum can be inserted again.
  table.by_seqnum.erase(entry.seqnum);
  return entry;
}

std::uint32_t next_injected_seqnum(std::atomic<std::uint32_t>& counter) {
  const std::uint32_t previous = counter.fetch_add(1);
  // Worked wrap: at 0xFFFFFFFF, fetch_add returns that value and leaves 0 behind. The next call
  // sees 0 below the base, stores 0xF0000001 and returns 0xF0000000.
  if (previous < INJECTED_SEQNUM_BASE) {
    // The counter wrapped past 0xFFFFFFFF: restart the range.
    counter.store(INJECTED_SEQNUM_BASE + 1);
    return INJECTED_SEQNUM_BASE;
  }
  return previous;
}

std::uint32_t next_injected_seqnum() {
  return next_injected_seqnum(NEXT_INJECTED_SEQNUM);
}

}  // namespace tarvellon::protocol
