/*
 * Checks the GIP rumble pieces byte by byte: the packet that build_gip_rumble lays out, the
 * wrapping sequence counter, the lookup from motor name to mask and level index, the named
 * vibration patterns, and the JSON text of four motor levels.
 */
#include "runtime/gip_rumble.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "haptics_fakes.hpp"

namespace tarvellon {
namespace {

// Copies the packet's byte range into a vector so test::hex can print it.
std::vector<std::uint8_t> bytes(const GipRumble& p) {
  return {p.begin(), p.end()};
}

// Each packet is 13 bytes: the sequence number is the third byte, the mask the sixth, then the
// four levels and a fixed FF 00 EB. The levels are written raw, so 35 becomes 23, 50 becomes 32
// and 100 becomes 64.
TEST(GipRumble, PacketsAreByteExact) {
  struct Case {
    std::uint8_t seq;
    std::uint8_t mask;
    MotorLevels levels;
    const char* want;
  } cases[] = {
      {1, 0x08, {35, 0, 0, 0}, "09 00 01 09 00 08 23 00 00 00 FF 00 EB"},
      {2, 0x08, {0, 0, 0, 0}, "09 00 02 09 00 08 00 00 00 00 FF 00 EB"},
      {7, 0x03, {0, 0, 50, 50}, "09 00 07 09 00 03 00 00 32 32 FF 00 EB"},
      {255, 0x0F, {100, 5, 0, 100}, "09 00 FF 09 00 0F 64 05 00 64 FF 00 EB"},
      // Only the low four bits of the mask exist in the packet.
      {0, 0xF3, {1, 2, 3, 4}, "09 00 00 09 00 03 01 02 03 04 FF 00 EB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::hex(bytes(build_gip_rumble(c.seq, c.mask, c.levels))), c.want) << c.want;
}

// The first next() returns 1. After 255 the counter wraps to 0, not 1.
TEST(GipRumble, SequenceStartsAtOneAndWrapsAfter255) {
  GipSequence seq;
  EXPECT_EQ(seq.next(), 1);
  for (int i = 2; i <= 255; ++i) seq.next();
  EXPECT_EQ(seq.current(), 255);
  EXPECT_EQ(seq.next(), 0);  // the 256th packet
  EXPECT_EQ(seq.next(), 1);
}

// Names must match exactly, case and blanks included. lt, rt, lm and rm map to masks 0x08, 0x04,
// 0x02 and 0x01 and to level indexes 0 through 3.
TEST(GipRumble, MotorsByExactName) {
  struct Case {
    const char* name;
    bool known;
    std::uint8_t mask;
    std::size_t index;
    const char* mask_text;
  } cases[] = {
      {"lt", true, 0x08, 0, "0x08"}, {"rt", true, 0x04, 1, "0x04"}, {"lm", true, 0x02, 2, "0x02"},
      {"rm", true, 0x01, 3, "0x01"}, {"LT", false, 0, 0, ""},       {"x", false, 0, 0, ""},
      {"", false, 0, 0, ""},         {"lt ", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto m = find_gip_motor(c.name);
    ASSERT_EQ(m.has_value(), c.known) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->mask, c.mask) << c.name;
    EXPECT_EQ(m->level_index, c.index) << c.name;
    EXPECT_EQ(mask_text(m->mask), c.mask_text) << c.name;
  }
}

// Pattern names match exactly, so "Suave" and the accented "ráfaga" are unknown. Every known
// pattern ends with {0, 0}.
TEST(GipRumble, PatternsEndWithTheStopStep) {
  using S = std::vector<PatternStep>;
  struct Case {
    const char* name;
    std::optional<S> want;
  } cases[] = {
      {"suave", S{{35, 600}, {0, 0}}},
      {"fuerte", S{{100, 600}, {0, 0}}},
      {"rafaga", S{{100, 120}, {0, 0}}},
      {"pulso",
       S{{100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}, {0, 0}}},
      {"Suave", std::nullopt},
      {"ráfaga", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_steps(c.name), c.want) << c.name;
}

// Keys come in the order lt, rt, lm, rm. single_motor_levels puts the level at the motor's index,
// so rm at 100 sets only the fourth level.
TEST(GipRumble, HapticEventText) {
  EXPECT_EQ(haptic_event_json({35, 0, 0, 0}), R"({"lt":35,"rt":0,"lm":0,"rm":0})");
  EXPECT_EQ(haptic_event_json({0, 100, 7, 255}), R"({"lt":0,"rt":100,"lm":7,"rm":255})");
  auto rm = find_gip_motor("rm");
  ASSERT_TRUE(rm);
  EXPECT_EQ(single_motor_levels(*rm, 100), (MotorLevels{0, 0, 0, 100}));
}

}  // namespace
}  // namespace tarvellon
