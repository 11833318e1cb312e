/*
 * Checks parse_command, which turns one text line of the phone simulator's control channel into a
 * Command. Accepted lines must yield an exact Command value, and malformed lines an exact error
 * text. The parse_number and parse_vid_pid helpers are also checked at their bounds.
 */
#include "phone_sim/control_line.hpp"

#include <gtest/gtest.h>

namespace tarvellon::phonesim {
namespace {

TEST(ControlLine, ParsesEachCommand) {
  // The fully keyed vibrate line must fill every field of this value, although its keys come in a
  // different order from the one set here.
  CmdVibrate vib;
  vib.token = 0x1001;
  vib.id = 7;
  vib.mask = 0x03;
  vib.levels = {0, 0, 50, 50};
  vib.on_ms = 200;
  vib.off_ms = 100;
  vib.repeat = 1;
  vib.mode = 1;
  // Numbers may be hex with 0x or decimal, a trailing carriage return and surrounding blanks are
  // ignored, omitted keys keep their defaults, and "off" gives the empty form of refuse and pair.
  struct Case {
    const char* line;
    Command expected;
  } cases[] = {
      {"vibrate id=7 mask=0x03 levels=0,0,50,50 on=200 off=100 repeat=1 mode=1 token=0x1001", vib},
      {"vibrate", CmdVibrate{}},
      {"action 7 vibration.motor=rt", CmdAction{7, "vibration.motor=rt"}},
      // The text is kept byte for byte after the tag's blanks, inner blanks and '=' included.
      {"action 0x10   a = b ;c", CmdAction{16, "a = b ;c"}},
      {"action 3", CmdAction{3, ""}},
      {"drop", CmdDrop{}},
      {"silent on", CmdSilent{true}},
      {"silent off\r", CmdSilent{false}},
      {"offer 045e:02ea", CmdOffer{0x045e, 0x02ea, "", "", ""}},
      {"offer 3285:0689 file=/x/a.hex name=Pad meta=Acme",
       CmdOffer{0x3285, 0x0689, "/x/a.hex", "Pad", "Acme"}},
      {"withdraw 0x1001", CmdWithdraw{0x1001}},
      {"refuse 3", CmdRefuse{3}},
      {"refuse off", CmdRefuse{}},
      {"pair 012345", CmdPair{"012345"}},
      {"pair off", CmdPair{}},
      {"rekey", CmdRekey{}},
      {"  stats  ", CmdStats{false}},
      {"stats sends", CmdStats{true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_command(c.line);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got == c.expected);
  }
}

TEST(ControlLine, RefusesMalformedCommands) {
  // The levels cases require exactly four values of at most 255 each. A TAG must fit in 32 bits,
  // so 4294967296 (2^32) fails. STATUS runs from 1 to 255, and CODE must be exactly six digits.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"", "empty command"},
      {"jump", "unknown command: jump"},
      {"vibrate levels=1,2,3", "bad value for levels: 1,2,3"},
      {"vibrate levels=1,2,3,4,5", "bad value for levels: 1,2,3,4,5"},
      {"vibrate levels=1,2,3,256", "bad value for levels: 1,2,3,256"},
      {"vibrate mask=0x100", "bad value for mask: 0x100"},
      {"vibrate on=65536", "bad value for on: 65536"},
      {"vibrate id=-1", "bad value for id: -1"},
      {"vibrate loud=1", "unknown key: loud"},
      {"vibrate 7", "usage: vibrate [key=value]..."},
      {"action", "usage: action TAG TEXT..."},
      {"action x7 a=b", "bad value for TAG: x7"},
      {"action 4294967296 a", "bad value for TAG: 4294967296"},
      {"silent maybe", "usage: silent on|off"},
      {"offer 045e", "bad value for VID:PID: 045e"},
      {"offer 12345:1", "bad value for VID:PID: 12345:1"},
      {"offer 045e:02ea colour=red", "unknown key: colour"},
      {"withdraw", "usage: withdraw TOKEN"},
      {"refuse 0", "bad value for STATUS: 0"},
      {"refuse 256", "bad value for STATUS: 256"},
      {"pair 12345", "bad value for CODE: 12345"},
      {"pair 12345a", "bad value for CODE: 12345a"},
      {"stats all", "usage: stats [sends]"},
      {"drop now", "usage: drop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_command(c.line);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ControlLine, NumbersAndIds) {
  // The second argument is the largest value accepted. 2^64 fails even when that limit is the full
  // 64-bit range, and so do "0x" with no digits and trailing letters.
  EXPECT_EQ(parse_number("0xFFFFFFFF", 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(parse_number("4294967295", 0xFFFFFFFF), 4294967295u);
  EXPECT_FALSE(parse_number("0x", 255).has_value());
  EXPECT_FALSE(parse_number("18446744073709551616", ~0ull).has_value());
  EXPECT_EQ(parse_number("18446744073709551615", ~0ull), ~0ull);
  EXPECT_FALSE(parse_number("12a", 1000).has_value());
  // Both halves are required and read as hex; five hex digits, as in 12345:1 above, are refused.
  auto ids = parse_vid_pid("3285:0689");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->first, 0x3285);
  EXPECT_EQ(ids->second, 0x0689);
  EXPECT_FALSE(parse_vid_pid(":0689").has_value());
  EXPECT_FALSE(parse_vid_pid("3285:").has_value());
}

}  // namespace
}  // namespace tarvellon::phonesim
