/*
 * Checks how controller packets are decoded into a `PadState` by `update_pad_state`, and the text
 * that `pad_view_json` makes from it. `report` builds input reports with little-endian fields and
 * a recognisable fill, and `hex_of` gives the expected hex dump. The tests cover the text for a
 * fresh and a decoded record, and the scaling of sticks and triggers, checked against
 * `std::to_chars` for every value. They also cover how packets are accepted by type and length,
 * and how the hex dump follows the length of the last report.
 */
#include "gip/pad_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvellon::gip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The 18-byte input report: A pressed, lx -32768, ly 32767, lt 1023.
const Bytes REPORT_A = {0x20, 0x00, 0x05, 0x0e, 0x10, 0x00, 0xff, 0x03, 0x00,
                        0x00, 0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x00};

// An input report with the given fields, padded to `len` bytes with 0xEE.
Bytes report(std::uint16_t buttons, std::uint16_t lt, std::uint16_t rt, std::int16_t lx,
             std::int16_t ly, std::int16_t rx, std::int16_t ry, std::size_t len = 18) {
  // Bytes past the fields keep the 0xEE fill, so they stand out in hex. Bytes 0–3 are the header:
  // `GIP_INPUT`, 0, 1, 14.
  Bytes b(len, 0xEE);
  b[0] = GIP_INPUT;
  b[1] = 0;
  b[2] = 1;
  b[3] = 14;
  // Writes the low byte first: 0x0102 becomes 02 01. The signed axes are cast first, so -2 is
  // written as FE FF.
  auto put = [&](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put(4, buttons);
  put(6, lt);
  put(8, rt);
  put(10, static_cast<std::uint16_t>(lx));
  put(12, static_cast<std::uint16_t>(ly));
  put(14, static_cast<std::uint16_t>(rx));
  put(16, static_cast<std::uint16_t>(ry));
  return b;
}

// Returns the first n bytes as lowercase two-digit hex, separated by single spaces. That is 3n - 1
// characters, e.g. 95 for 32 bytes.
std::string hex_of(const Bytes& b, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// In a fresh record the y axes print "-0.000" because y is shown negated. The mode is "mute",
// battery -1, `raw` six zeros and `hex` empty.
TEST(PadViewJson, FreshRecord) {
  EXPECT_EQ(pad_view_json(PadState{}),
            R"({"mode":"mute","lx":0.000,"ly":-0.000,"rx":0.000,"ry":-0.000,"lt":0.000,)"
            R"("rt":0.000,"battery":-1,"pressed":[],"n":0,"hb":0,"buttons":0,)"
            R"("raw":[0,0,0,0,0,0],"hex":""})");
}

// `REPORT_A` turns the record "live" with n 1. Buttons 16 appear as "a". ly 32767 prints -1.000,
// because y is negated, and lt 1023 prints 1.000.
TEST(PadViewJson, InputReportIntoAFreshRecord) {
  PadState pad;
  ASSERT_TRUE(update_pad_state(pad, REPORT_A));
  EXPECT_EQ(pad_view_json(pad),
            R"({"mode":"live","lx":-1.000,"ly":-1.000,"rx":0.000,"ry":-0.000,"lt":1.000,)"
            R"("rt":0.000,"battery":-1,"pressed":["a"],"n":1,"hb":0,"buttons":16,)"
            R"("raw":[-32768,32767,0,0,1023,0],"hex":"20 00 05 0e 10 00 ff 03 00 00 00 80 ff 7f )"
            R"(00 00 00 00"})");
}

// Each case sets fields directly and checks the part of the text they drive.
TEST(PadViewJson, ScalingSignsAndButtonNames) {
  struct Case {
    const char* what;
    PadState pad;
    std::string want;  // a substring of the text
  };
  // Starts from a default `PadState` and applies one setter, so each case differs from the default
  // only in the fields it names.
  auto with = [](auto set) {
    PadState p;
    set(p);
    return p;
  };
  Case cases[] = {
      {"stick half", with([](PadState& p) {
         // 16384 / 32767 ≈ 0.50002, which prints 0.500. The y value prints negated.
         p.lx = 16384;
         p.ly = 16384;
       }),
       R"("lx":0.500,"ly":-0.500,)"},
      {"stick negative half", with([](PadState& p) {
         p.rx = -16384;
         p.ry = -16384;
       }),
       R"("rx":-0.500,"ry":0.500,)"},
      {"stick minimum clamps", with([](PadState& p) { p.ry = -32768; }), R"("ry":1.000,)"},
      {"tiny negative keeps its sign", with([](PadState& p) { p.lx = -1; }), R"("lx":-0.000,)"},
      {"trigger above 1023", with([](PadState& p) {
         // Triggers are divided by 1023 and capped at 1, so 2000 and 65535 both print 1.000. The
         // next case shows that `raw` keeps them unscaled.
         p.lt = 2000;
         p.rt = 65535;
       }),
       R"("lt":1.000,"rt":1.000,)"},
      {"trigger raw stays", with([](PadState& p) {
         p.lt = 2000;
         p.rt = 65535;
       }),
       R"("raw":[0,0,0,0,2000,65535])"},
      {"trigger rounding", with([](PadState& p) {
         // 512 / 1023 ≈ 0.50049 gives 0.500, and 1 / 1023 ≈ 0.00098 rounds to 0.001.
         p.lt = 512;
         p.rt = 1;
       }),
       R"("lt":0.500,"rt":0.001,)"},
      {"unnamed bits only", with([](PadState& p) { p.buttons = 0x0003; }),
       R"("pressed":[],"n":0,"hb":0,"buttons":3,)"},
      {"every bit", with([](PadState& p) { p.buttons = 0xFFFF; }),
       R"("pressed":["menu","view","a","b","x","y","up","down","left","right","lb","rb","l3","r3"],)"
       R"("n":0,"hb":0,"buttons":65535,)"},
      {"dpad and shoulders", with([](PadState& p) { p.buttons = 0x3300; }),
       R"("pressed":["up","down","lb","rb"],)"},
      {"announcing", with([](PadState& p) { p.mode = PadMode::announcing; }),
       R"({"mode":"announcing",)"},
      {"counters", with([](PadState& p) {
         // The largest `uint64` value must print in full, not as a float or truncated.
         p.n = 18446744073709551615u;
         p.hb = 7;
         p.battery = 3;
       }),
       R"("battery":3,"pressed":[],"n":18446744073709551615,"hb":7,)"},
  };
  for (const auto& c : cases) {
    std::string json = pad_view_json(c.pad);
    EXPECT_NE(json.find(c.want), std::string::npos) << c.what << "\n" << json;
  }
}

// Every stick and trigger value against the standard library's own correctly rounded "%.3f".
TEST(PadViewJson, EveryAxisValueMatchesFixedThreeDecimals) {
  // Finds `"key":` and skips the key plus three characters (two quotes and the colon), then takes
  // the value up to the next comma. This works only for keys that a comma follows.
  auto field = [](const std::string& json, const std::string& key) {
    std::size_t at = json.find("\"" + key + "\":") + key.size() + 3;
    return json.substr(at, json.find(',', at) - at);
  };
  auto fixed3 = [](float v) {
    char buf[32];
    return std::string(buf,
                       std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3).ptr);
  };
  // All 65536 stick values are checked. The expected value is divided by 32767 and clamped, so
  // -32768 becomes -1.000, and ly is expected as -x. The ASSERT stops at the first mismatch.
  for (int v = -32768; v <= 32767; ++v) {
    PadState pad;
    pad.lx = static_cast<std::int16_t>(v);
    pad.ly = static_cast<std::int16_t>(v);
    float x = std::clamp(static_cast<float>(v) / 32767.0f, -1.0f, 1.0f);
    std::string json = pad_view_json(pad);
    ASSERT_EQ(field(json, "lx"), fixed3(x)) << v;
    ASSERT_EQ(field(json, "ly"), fixed3(-x)) << v;
  }
  // Every trigger value from 0 to 65535 is expected as v / 1023, capped at 1.
  for (int v = 0; v <= 65535; ++v) {
    PadState pad;
    pad.rt = static_cast<std::uint16_t>(v);
    float t = std::min(static_cast<float>(v) / 1023.0f, 1.0f);
    ASSERT_EQ(field(pad_view_json(pad), "rt"), fixed3(t)) << v;
  }
}

TEST(UpdatePadState, PacketsByTypeAndLength) {
  struct Case {
    const char* what;
    std::vector<Bytes> packets;  // taken in order into a fresh record
    std::vector<bool> changed;   // what each call returned
    PadMode mode;
    std::uint64_t n;
    std::uint64_t hb;
    int battery;
    std::size_t raw_len;
  };
  // The 8-byte status sets `hb` to 1 and battery to 2. Its 4-byte prefix changes nothing.
  Bytes status = {GIP_STATUS, 0x20, 0x01, 0x04, 0x8E, 0, 0, 0};
  Bytes status4 = {GIP_STATUS, 0x20, 0x01, 0x04};
  Bytes announce = {GIP_ANNOUNCE, 0x20, 0x01, 0x1c, 0x7e};
  Bytes short_report(REPORT_A.begin(), REPORT_A.begin() + 17);
  // A repeated announce reports no change. An announce after input switches the mode but keeps `n`
  // and `raw_len`. A 17-byte report is rejected. A 64-byte report is accepted with `raw_len` 32,
  // so at most 32 bytes are kept.
  Case cases[] = {
      {"status alone", {status}, {true}, PadMode::mute, 0, 1, 2, 0},
      {"4-byte status", {status4}, {false}, PadMode::mute, 0, 0, -1, 0},
      {"short packet", {{GIP_INPUT, 0, 1}}, {false}, PadMode::mute, 0, 0, -1, 0},
      {"17-byte report", {short_report}, {false}, PadMode::mute, 0, 0, -1, 0},
      {"two announces", {announce, announce}, {true, false}, PadMode::announcing, 0, 0, -1, 0},
      {"announce after live",
       {REPORT_A, announce},
       {true, true},
       PadMode::announcing,
       1,
       0,
       -1,
       18},
      {"unknown type", {{0x07, 0x20, 0x01, 0x02, 0x01}}, {false}, PadMode::mute, 0, 0, -1, 0},
      {"64-byte report", {report(0, 0, 0, 0, 0, 0, 0, 64)}, {true}, PadMode::live, 1, 0, -1, 32},
  };
  for (const auto& c : cases) {
    PadState pad;
    for (std::size_t i = 0; i < c.packets.size(); ++i)
      EXPECT_EQ(update_pad_state(pad, c.packets[i]), c.changed[i]) << c.what << " #" << i;
    EXPECT_EQ(pad.mode, c.mode) << c.what;
    EXPECT_EQ(pad.n, c.n) << c.what;
    EXPECT_EQ(pad.hb, c.hb) << c.what;
    EXPECT_EQ(pad.battery, c.battery) << c.what;
    EXPECT_EQ(pad.raw_len, c.raw_len) << c.what;
  }
}

TEST(UpdatePadState, FieldsAreLittleEndianAndSigned) {
  PadState pad;
  // Each field is distinct, so a swapped byte order or a lost sign shows in exactly one field.
  ASSERT_TRUE(update_pad_state(pad, report(0xA5F0, 0x0102, 0x0304, -2, 300, -300, 32767)));
  EXPECT_EQ(pad.buttons, 0xA5F0);
  EXPECT_EQ(pad.lt, 0x0102);
  EXPECT_EQ(pad.rt, 0x0304);
  EXPECT_EQ(pad.lx, -2);
  EXPECT_EQ(pad.ly, 300);
  EXPECT_EQ(pad.rx, -300);
  EXPECT_EQ(pad.ry, 32767);
}

// A long report fills all of `raw`; a later short one shows only its own bytes.
TEST(PadViewJson, HexFollowsTheLastReportLength) {
  // The 40-byte report is kept only up to 32 bytes, so its dump has 95 characters. The later
  // 18-byte report dumps only its own 18 bytes, and `n` counts both reports.
  PadState pad;
  Bytes long_report = report(0, 0, 0, 0, 0, 0, 0, 40);
  ASSERT_TRUE(update_pad_state(pad, long_report));
  std::string json = pad_view_json(pad);
  std::string want_hex = hex_of(long_report, 32);
  ASSERT_EQ(want_hex.size(), 95u);
  EXPECT_NE(json.find("\"hex\":\"" + want_hex + "\"}"), std::string::npos) << json;

  Bytes short_one = report(0x10, 0, 0, 0, 0, 0, 0, 18);
  ASSERT_TRUE(update_pad_state(pad, short_one));
  json = pad_view_json(pad);
  EXPECT_NE(json.find("\"hex\":\"" + hex_of(short_one, 18) + "\"}"), std::string::npos) << json;
  EXPECT_EQ(pad.n, 2u);
}

}  // namespace
}  // namespace tarvellon::gip
