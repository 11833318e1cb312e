// The tool's command line: the exact line the program runs, the other commands, and the
// mistakes that must be refused rather than half-understood.
#include "usbip_tool/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvellon::usbip_tool {
namespace {

// One argument list and the exact CommandLine it must produce, compared with operator==.
struct Accepted {
  std::vector<std::string_view> args;
  CommandLine expected;
};

// --tcp-port works as a separate value or after '=', and long options match their short forms. An
// explicit "--unlink-every 0" gives 0u rather than nullopt, so "given as zero" stays distinct from
// "not given". The arguments of send are concatenated, with spaces and colons as separators: "09
// 00 01 09" + "00:0f" + "00000000ff00eb" gives 13 bytes. A -h after the global option yields help
// even though a command follows, and the port stays 1.
TEST(UsbipCli, AcceptsTheCommandLinesItServes) {
  const std::vector<Accepted> cases = {
      // The attach line exactly as the program runs it: the global option before the command.
      {{"--tcp-port", "3240", "attach", "-r", "127.0.0.1", "-b", "1-1", "--terse"},
       {3240, AttachCmd{"127.0.0.1", "1-1", true, std::nullopt}}},
      {{"--tcp-port=50123", "attach", "--remote=127.0.0.1", "--busid", "1-1"},
       {50123, AttachCmd{"127.0.0.1", "1-1", false, std::nullopt}}},
      {{"attach", "-b", "1-1", "-r", "localhost", "--unlink-every", "0"},
       {DEFAULT_TCP_PORT, AttachCmd{"localhost", "1-1", false, 0u}}},
      {{"port"}, {DEFAULT_TCP_PORT, PortCmd{}}},
      {{"detach", "-p", "1"}, {DEFAULT_TCP_PORT, DetachCmd{1}}},
      {{"detach", "--port=12"}, {DEFAULT_TCP_PORT, DetachCmd{12}}},
      {{"stats", "-p", "2", "--times"}, {DEFAULT_TCP_PORT, StatsCmd{2, true, false}}},
      {{"stats", "--reports", "-p", "3"}, {DEFAULT_TCP_PORT, StatsCmd{3, false, true}}},
      {{"send", "-p", "1", "09 00 01 09", "00:0f", "00000000ff00eb"},
       {DEFAULT_TCP_PORT,
        SendCmd{1,
                {0x09, 0x00, 0x01, 0x09, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0xeb}}}},
      {{"--help"}, {DEFAULT_TCP_PORT, HelpCmd{}}},
      {{"--tcp-port", "1", "-h", "attach"}, {1, HelpCmd{}}},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line(c.args);
    // Every accepted case has at least one argument, so c.args[0] is always valid here.
    ASSERT_TRUE(got.ok()) << c.args[0] << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.args[0];
  }
}

// The error only has to contain error_part somewhere, so messages can word their context freely.
struct Refused {
  std::vector<std::string_view> args;
  std::string error_part;
};

// Bad values are quoted in the error, e.g. '32x' or '+3240', so a leading sign or a trailing
// character is refused rather than ignored. Port 0 and 65536 are out of range. Hub port 0 gets
// "start at 1". In "0x09" the quoted offender is the single character 'x'. -p is still required
// when data bytes are present.
TEST(UsbipCli, RefusesBadCommandLinesNamingTheProblem) {
  const std::vector<Refused> cases = {
      {{}, "no command"},
      {{"list"}, "'list'"},
      {{"--tcp-port"}, "--tcp-port needs a value"},
      {{"--tcp-port", "0", "port"}, "'0'"},
      {{"--tcp-port", "65536", "port"}, "'65536'"},
      {{"--tcp-port", "32x", "port"}, "'32x'"},
      {{"--tcp-port", "+3240", "port"}, "'+3240'"},
      {{"attach", "-b", "1-1"}, "missing -r"},
      {{"attach", "-r", "127.0.0.1"}, "missing -b"},
      {{"attach", "-r", "127.0.0.1", "-b", "1-1", "--quiet"}, "'--quiet'"},
      {{"attach", "-r"}, "-r needs a value"},
      {{"detach"}, "missing -p"},
      {{"detach", "-p", "0"}, "start at 1"},
      {{"detach", "-p", "-1"}, "'-1'"},
      {{"detach", "-p", "4294967296"}, "'4294967296'"},
      {{"port", "-v"}, "'-v'"},
      {{"stats", "--times"}, "missing -p"},
      {{"send", "-p", "1"}, "no data bytes"},
      {{"send", "-p", "1", "0x09"}, "'x'"},
      {{"send", "-p", "1", "090"}, "odd number"},
      {{"send", "090"}, "missing -p"},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line(c.args);
    // Guards the empty case, which has no c.args[0] to print.
    ASSERT_FALSE(got.ok()) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
        << got.error().text() << " lacks " << c.error_part;
  }
}

// to_hex writes lowercase with no separators, and parse_hex accepts any letter case and spaces
// between bytes.
TEST(UsbipCli, HexRoundTrip) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007f80abff");
  auto back = parse_hex("00 7F 80 Ab ff");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
}

}  // namespace
}  // namespace tarvellon::usbip_tool
