/*
 * Tests Controller, the simulated pad: its answers to USB control requests, and the packets it
 * queues as the test moves its clock with advance and collects them with take_ready. The pad stays
 * silent until SET_CONFIGURATION(1) and then announces every 500 ms. After the start command it
 * sends status and input reports instead. Reconfiguring drops everything pending. Time is passed
 * in by the test, so every timing is exact.
 */
#include "phone_sim/controller.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/le.hpp"

namespace tarvellon::phonesim {
namespace {

using std::chrono::milliseconds;

// The eight bytes form a standard USB setup packet; the last two are wLength, little-endian.
Setup setup(std::array<std::uint8_t, 8> b) {
  return Setup::from_bytes(b);
}

TEST(ControllerControl, AnswersStandardRequestsAndStallsTheRest) {
  const DescriptorSet& set = default_descriptor_set();
  // A string descriptor: length 0x16 = 22 bytes, type 3, then "Controller" in UTF-16LE.
  const Bytes controller_utf16 = {0x16, 0x03, 'C', 0,   'o', 0,   'n', 0,   't', 0,   'r',
                                  0,    'o',  0,   'l', 0,   'l', 0,   'e', 0,   'r', 0};
  const Bytes ms_os = {0x12, 0x03, 0x4d, 0x00, 0x53, 0x00, 0x46, 0x00, 0x54,
                       0x00, 0x31, 0x00, 0x30, 0x00, 0x30, 0x00, 0x90, 0x00};
  const Bytes device8(set.device.begin(), set.device.begin() + 8);
  const Bytes config9(set.config.begin(), set.config.begin() + 9);
  // Each case runs on a fresh pad. A wLength larger than the descriptor yields only the descriptor
  // (64 asked, 18 returned), and a smaller one yields its head. Anything unsupported stalls with
  // no data.
  struct Case {
    const char* name;
    std::array<std::uint8_t, 8> setup;
    std::int32_t status;
    Bytes data;
  } cases[] = {
      {"device descriptor, 18", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x12, 0}, 0, set.device},
      {"device descriptor, 64 gives 18", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x40, 0}, 0, set.device},
      {"device descriptor, 8", {0x80, 0x06, 0x00, 0x01, 0, 0, 0x08, 0}, 0, device8},
      {"configuration head", {0x80, 0x06, 0x00, 0x02, 0, 0, 0x09, 0}, 0, config9},
      {"whole configuration set", {0x80, 0x06, 0x00, 0x02, 0, 0, 0xFF, 0xFF}, 0, set.config},
      {"languages", {0x80, 0x06, 0x00, 0x03, 0, 0, 0xFF, 0}, 0, {0x04, 0x03, 0x09, 0x04}},
      {"product string", {0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0}, 0, controller_utf16},
      {"Microsoft OS string", {0x80, 0x06, 0xEE, 0x03, 0, 0, 0x12, 0}, 0, ms_os},
      {"SET_CONFIGURATION(1)", {0x00, 0x09, 0x01, 0, 0, 0, 0, 0}, 0, {}},
      {"SET_INTERFACE(1, alt 0)", {0x01, 0x0B, 0x00, 0, 0x01, 0, 0, 0}, 0, {}},
      {"SET_INTERFACE(2, alt 1)", {0x01, 0x0B, 0x01, 0, 0x02, 0, 0, 0}, 0, {}},
      {"missing string", {0x80, 0x06, 0x04, 0x03, 0x09, 0x04, 0xFF, 0}, STATUS_STALL, {}},
      {"device qualifier", {0x80, 0x06, 0x00, 0x06, 0, 0, 0x0A, 0}, STATUS_STALL, {}},
      {"second configuration", {0x80, 0x06, 0x01, 0x02, 0, 0, 0x09, 0}, STATUS_STALL, {}},
      {"SET_CONFIGURATION(2)", {0x00, 0x09, 0x02, 0, 0, 0, 0, 0}, STATUS_STALL, {}},
      {"SET_INTERFACE(1, alt 2)", {0x01, 0x0B, 0x02, 0, 0x01, 0, 0, 0}, STATUS_STALL, {}},
      {"SET_INTERFACE(3, alt 0)", {0x01, 0x0B, 0x00, 0, 0x03, 0, 0, 0}, STATUS_STALL, {}},
      {"extended properties", {0xC1, 0x90, 0x00, 0, 0x05, 0, 0xFF, 0}, STATUS_STALL, {}},
      {"vendor 0x90, wIndex 5", {0xC0, 0x90, 0x00, 0, 0x05, 0, 0xFF, 0}, STATUS_STALL, {}},
      {"GET_STATUS", {0x80, 0x00, 0, 0, 0, 0, 0x02, 0}, STATUS_STALL, {}},
      {"class request", {0x21, 0x0A, 0, 0, 0, 0, 0, 0}, STATUS_STALL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Controller pad(set, DEFAULT_RATE_HZ);
    ControlReply r = pad.control(setup(c.setup), {}, Clock::time_point{});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
  }
}

TEST(ControllerControl, CompatIdNamesXgip10AndIsCutToWLength) {
  Controller pad(default_descriptor_set(), DEFAULT_RATE_HZ);
  // 0x28 asks for all 40 bytes, the same total the reply states at offset 0.
  ControlReply full = pad.control(setup({0xC0, 0x90, 0x00, 0, 0x04, 0, 0x28, 0}), {}, {});
  ASSERT_EQ(full.status, 0);
  ASSERT_EQ(full.data.size(), 40u);
  EXPECT_EQ(wire::get_u32(full.data, 0), 40u);
  EXPECT_EQ(wire::get_u16(full.data, 6), 4u);
  EXPECT_EQ(full.data[8], 1);
  EXPECT_EQ(std::string(full.data.begin() + 18, full.data.begin() + 24), "XGIP10");
  // 0x10 asks for 16 bytes and gets exactly the first 16 of the full reply.
  ControlReply head = pad.control(setup({0xC0, 0x90, 0x00, 0, 0x04, 0, 0x10, 0}), {}, {});
  EXPECT_EQ(head.data, Bytes(full.data.begin(), full.data.begin() + 16));
}

// A pad with its clock at t0, configured and started on request.
struct PadFixture : ::testing::Test {
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  Controller pad{default_descriptor_set(), DEFAULT_RATE_HZ};

  // ASSERT inside a void helper only returns from the helper; the calling test goes on.
  void configure(Clock::time_point at) {
    ASSERT_EQ(pad.control(setup({0x00, 0x09, 0x01, 0, 0, 0, 0, 0}), {}, at).status, 0);
  }
  void start(Clock::time_point at) {
    const Bytes cmd = {0x05, 0x20, 0x01, 0x01, 0x00};
    pad.out_packet(cmd, at);
  }
  // Each take_ready call hands back one pending packet until none are left.
  std::vector<InPacket> drain() {
    std::vector<InPacket> out;
    while (auto p = pad.take_ready()) out.push_back(std::move(*p));
    return out;
  }
};

TEST_F(PadFixture, SilentUntilConfiguredThenAnnouncesEvery500ms) {
  // Unconfigured, the pad produces nothing in five seconds and schedules nothing.
  pad.advance(t0 + std::chrono::seconds(5));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(pad.next_due().has_value());

  configure(t0);
  pad.advance(t0);
  auto first = drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, PacketKind::announce);
  ASSERT_EQ(first[0].data.size(), 32u);
  EXPECT_EQ(first[0].data[0], GIP_ANNOUNCE);
  EXPECT_EQ(first[0].data[1], 0x20);
  EXPECT_EQ(first[0].data[3], 0x1c);
  EXPECT_EQ(wire::get_u16(first[0].data, 12), 0x045e);  // the descriptors' ids
  EXPECT_EQ(wire::get_u16(first[0].data, 14), 0x02ea);
  // The next announce is due 500 ms after the first, and nothing comes at 499 ms.
  EXPECT_EQ(pad.next_due(), t0 + milliseconds(500));

  pad.advance(t0 + milliseconds(499));
  EXPECT_TRUE(drain().empty());
  pad.advance(t0 + milliseconds(500));
  auto second = drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].kind, PacketKind::announce);
  EXPECT_EQ(second[0].data[2], first[0].data[2] + 1);  // the sequence moves on
}

TEST_F(PadFixture, StartCommandGivesStatusThenInputReportsAtTheRate) {
  configure(t0);
  // Left undrained so the test can see the start command discard it.
  pad.advance(t0);  // an announce nobody fetched
  const auto t1 = t0 + milliseconds(700);
  start(t1);
  ASSERT_TRUE(pad.started());
  pad.advance(t1);
  auto status = drain();
  ASSERT_EQ(status.size(), 1u) << "the stale announce is dropped at start";
  EXPECT_EQ(status[0].kind, PacketKind::status);
  EXPECT_EQ(status[0].data, (Bytes{0x03, 0x20, status[0].data[2], 0x04, 0x80, 0, 0, 0}));
  // Input reports follow every 4 ms at DEFAULT_RATE_HZ.
  EXPECT_EQ(pad.next_due(), t1 + milliseconds(4));

  pad.advance(t1 + milliseconds(4));
  auto in1 = drain();
  ASSERT_EQ(in1.size(), 1u);
  EXPECT_EQ(in1[0].kind, PacketKind::input);
  // n counts reports from 1 after start, and the data is exactly input_report(n).
  EXPECT_EQ(in1[0].n, 1u);
  EXPECT_EQ(in1[0].data, input_report(1));

  // Reports the host does not fetch are replaced by newer ones: the endpoint holds one state.
  pad.advance(t1 + milliseconds(8));
  pad.advance(t1 + milliseconds(12));
  auto latest = drain();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].n, 3u);
  // Report 2, made at 8 ms, was overwritten by report 3 at 12 ms: three made, one replaced.
  EXPECT_EQ(pad.reports_replaced(), 1u);
  EXPECT_EQ(pad.reports_made(), 3u);

  // Status again after a second, next to the input.
  pad.advance(t1 + milliseconds(1000));
  auto later = drain();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].kind, PacketKind::status);
  EXPECT_EQ(later[1].kind, PacketKind::input);
}

TEST_F(PadFixture, OnlyTheStartCommandOfAConfiguredPadStartsIt) {
  struct Case {
    const char* name;
    bool configure_first;
    Bytes packet;
    bool started;
  } cases[] = {
      {"start", true, {0x05, 0x20, 0x01, 0x01, 0x00}, true},
      {"before SET_CONFIGURATION", false, {0x05, 0x20, 0x01, 0x01, 0x00}, false},
      {"another state", true, {0x05, 0x20, 0x01, 0x01, 0x01}, false},
      {"too short", true, {0x05, 0x20, 0x01, 0x01}, false},
      {"rumble", true, {0x09, 0x00, 0x01, 0x09, 0x00, 0x0F, 0, 0, 50, 50, 0xFF, 0x00, 0xEB}, false},
  };
  // Only the five-byte start packet on a configured pad starts it. Changing its last byte, cutting
  // it short or sending a rumble packet does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Controller p(default_descriptor_set(), DEFAULT_RATE_HZ);
    if (c.configure_first) p.control(setup({0x00, 0x09, 0x01, 0, 0, 0, 0, 0}), {}, t0);
    p.out_packet(c.packet, t0);
    EXPECT_EQ(p.started(), c.started);
  }
}

TEST_F(PadFixture, KeepsTheLastRumblePacketsAndCountsOutByType) {
  configure(t0);
  start(t0);
  for (std::uint8_t seq = 1; seq <= 20; ++seq) {
    const Bytes rumble = {0x09, 0x00, seq, 0x09, 0x00, 0x02, 0, 0, 35, 0, 0xFF, 0x00, 0xEB};
    pad.out_packet(rumble, t0);
  }
  // The one start packet and the 20 rumble packets are tallied by type.
  EXPECT_EQ(pad.out_by_type().at(GIP_SET_STATE), 1u);
  EXPECT_EQ(pad.out_by_type().at(GIP_RUMBLE), 20u);
  // A front sequence of 5 and a back of 20 mean the pad keeps the last RUMBLE_KEPT packets, 20 - 5
  // + 1 = 16 here.
  ASSERT_EQ(pad.recent_rumble().size(), RUMBLE_KEPT);
  EXPECT_EQ(pad.recent_rumble().front()[2], 5);
  EXPECT_EQ(pad.recent_rumble().back()[2], 20);
}

TEST_F(PadFixture, ReconfiguringStartsOverAndZeroUnconfigures) {
  configure(t0);
  start(t0);
  pad.advance(t0 + milliseconds(4));
  // A second SET_CONFIGURATION(1) mid-run stops the pad and discards the report made at 4 ms.
  configure(t0 + milliseconds(10));
  EXPECT_FALSE(pad.started());
  EXPECT_TRUE(drain().empty()) << "nothing of the old run is delivered";
  // Reconfigured at 10 ms, the pad begins again with an announce.
  pad.advance(t0 + milliseconds(10));
  auto again = drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].kind, PacketKind::announce);

  // SET_CONFIGURATION(0) succeeds and leaves the pad unconfigured, still silent three seconds on.
  ASSERT_EQ(pad.control(setup({0x00, 0x09, 0x00, 0, 0, 0, 0, 0}), {}, t0).status, 0);
  EXPECT_FALSE(pad.configured());
  pad.advance(t0 + std::chrono::seconds(3));
  EXPECT_TRUE(drain().empty());
}

TEST(ControllerRate, PeriodFollowsTheRate) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  Controller pad(default_descriptor_set(), 125);
  pad.control(Setup::from_bytes({0x00, 0x09, 0x01, 0, 0, 0, 0, 0}), {}, t0);
  const Bytes cmd = {0x05, 0x20, 0x01, 0x01, 0x00};
  pad.out_packet(cmd, t0);
  pad.advance(t0);
  // At 125 Hz the period is 1000 / 125 = 8 ms.
  EXPECT_EQ(pad.next_due(), t0 + milliseconds(8));
}

TEST(InputReport, MovingPatternIsAFunctionOfTheReportNumber) {
  struct Case {
    std::uint64_t n;
    std::uint16_t buttons;
    std::uint16_t lt;
    std::int16_t lx;
    std::int16_t ly;
  } cases[] = {
      {1, 1u << 2, 1, 19998, 245},
      {64, 1u << 3, 64, 14142, 14142},
      {128, 1u << 4, 128, 0, 20000},
      {896, 1u << 2, 896, 0, -20000},  // 14 buttons later the first one again
      {1024, 1u << 4, 0, 20000, 0},
  };
  // The expected button moves one bit every 64 reports and wraps after 14 steps, so 896 = 14 * 64
  // is back on bit 2. The left trigger is n mod 1024 and the right trigger is 1023 minus it. The
  // left stick circles at radius 20000, one turn per 512 reports: n = 64 gives (14142, 14142) and
  // n = 128 gives (0, 20000).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes r = input_report(c.n);
    ASSERT_EQ(r.size(), INPUT_REPORT_LEN);
    EXPECT_EQ(r[0], GIP_INPUT);
    // The sequence byte is n truncated to 8 bits.
    EXPECT_EQ(r[2], static_cast<std::uint8_t>(c.n));
    EXPECT_EQ(r[3], 14);
    EXPECT_EQ(wire::get_u16(r, 4), c.buttons);
    EXPECT_EQ(wire::get_u16(r, 6), c.lt);
    EXPECT_EQ(wire::get_u16(r, 8), 1023 - c.lt);
    EXPECT_EQ(static_cast<std::int16_t>(wire::get_u16(r, 10)), c.lx);
    EXPECT_EQ(static_cast<std::int16_t>(wire::get_u16(r, 12)), c.ly);
  }
  // Neighbouring reports differ, so each one shows a changed state.
  EXPECT_NE(input_report(5), input_report(6));
}

}  // namespace
}  // namespace tarvellon::phonesim
