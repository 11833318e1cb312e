/*
 * Tests the pending-transfer table, which indexes each tracked send both by its 64-bit correlation
 * key (by_key) and by its seqnum (by_seqnum), and tests the injected-seqnum counter. Insert
 * refuses a seqnum that is already present and leaves both indexes untouched. Take needs our_seq
 * together with the full matching our_pointer, and it removes the entry from both indexes, after
 * which the seqnum may be inserted again. The counter tests start next_injected_seqnum from chosen
 * values to show that it wraps from 0xFFFFFFFF back to 0xF0000000.
 */
#include "protocol/pending_transfers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvellon::protocol {
namespace {

// A tracked send's correlation key carries its sequence number in the low half.
PendingTransfer entry(std::uint32_t seqnum, std::uint32_t our_seq, std::uint32_t direction = 1) {
  // For example, our_seq 100 gives the key 0x0000ABCD00000064.
  return PendingTransfer{(std::uint64_t{0xABCD} << 32) | our_seq, seqnum, our_seq, direction};
}

TEST(PendingTransfers, DuplicateSeqnumUntilCompleted) {
  PendingTransfers table;
  ASSERT_TRUE(pending_insert(table, entry(7, 100)).ok());

  // The seqnum alone decides duplication: a different our_seq and direction do not help.
  auto again = pending_insert(table, entry(7, 101, 0));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), DuplicateSeqnum{7});
  EXPECT_EQ(correlation_error_debug(again.error()), "DuplicateSeqnum(7)");
  // The refused entry left no trace.
  EXPECT_EQ(table.by_key.size(), 1u);
  // Looking up the refused entry's own our_seq and key finds nothing, so it was never stored under
  // its key.
  EXPECT_FALSE(pending_take(table, 101, entry(7, 101).our_pointer).has_value());

  auto done = pending_take(table, 100, entry(7, 100).our_pointer);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, entry(7, 100));
  EXPECT_TRUE(table.by_key.empty());
  EXPECT_TRUE(table.by_seqnum.empty());

  EXPECT_TRUE(pending_insert(table, entry(7, 102)).ok());
}

TEST(PendingTransfers, CompletionLookupNeedsBothHalvesOfTheKey) {
  PendingTransfers table;
  ASSERT_TRUE(pending_insert(table, entry(1, 10)).ok());
  ASSERT_TRUE(pending_insert(table, entry(2, 11, 0)).ok());
  const std::uint64_t p10 = entry(1, 10).our_pointer;

  struct Case {
    std::uint32_t our_seq;
    std::uint64_t our_pointer;
  } misses[] = {{10, p10 + 1}, {11, p10}, {99, 99}, {10, 10}};
  for (const auto& m : misses) {
    EXPECT_FALSE(pending_take(table, m.our_seq, m.our_pointer).has_value()) << m.our_seq;
  }
  EXPECT_EQ(table.by_key.size(), 2u);
  EXPECT_EQ(table.by_seqnum.size(), 2u);

  // Completions may come back in any order; each removes only its own entry.
  auto second = pending_take(table, 11, entry(2, 11).our_pointer);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->seqnum, 2u);
  EXPECT_EQ(second->direction, 0u);
  // Entry 1 is still indexed after entry 2 was taken.
  EXPECT_EQ(table.by_seqnum.count(1), 1u);
  EXPECT_FALSE(pending_take(table, 11, entry(2, 11).our_pointer).has_value());
  EXPECT_TRUE(pending_take(table, 10, p10).has_value());
  EXPECT_TRUE(table.by_seqnum.empty());
}

TEST(InjectedSeqnum, RunsThroughTheReservedRangeAndWraps) {
  struct Case {
    std::uint32_t start;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {0xF0000000, {0xF0000000, 0xF0000001, 0xF0000002}},
      {0xFFFFFFFE, {0xFFFFFFFE, 0xFFFFFFFF, 0xF0000000, 0xF0000001, 0xF0000002}},
  };
  for (const auto& c : cases) {
    // A local counter leaves the process-wide one untouched. The second case shows the wrap lands
    // on 0xF0000000 rather than 0.
    std::atomic<std::uint32_t> counter{c.start};
    for (std::uint32_t want : c.want) EXPECT_EQ(next_injected_seqnum(counter), want) << c.start;
  }
}

TEST(InjectedSeqnum, ProcessCounterStaysInTheReservedRange) {
  // The process-wide counter's current value is unknown, so only the lower bound can be checked.
  for (int i = 0; i < 3; ++i) EXPECT_GE(next_injected_seqnum(), INJECTED_SEQNUM_BASE);
}

}  // namespace
}  // namespace tarvellon::protocol
