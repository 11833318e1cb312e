// The `port` listing read with the rules the program applies to it: a line beginning "Port "
// sets the current hub port (number up to ':'), and each later line holding
// usbip://127.0.0.1:<port>/1-1 marks that hub port as pointing at the program.
#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usbip_tool/state.hpp"

namespace tarvellon::usbip_tool {
namespace {

// Strips the six ASCII whitespace characters from both ends and returns a view into the caller's
// text.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Allows one leading '+', so a lone "+" becomes empty and is refused. from_chars refuses overflow,
// and the end-pointer check refuses any trailing character.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The hub ports the program would detach as stale for its USB/IP port.
std::vector<std::uint32_t> ports_pointing_at(std::string_view output, std::uint16_t usbip_port) {
  // The bus id after the port means 3240 does not match a line for 32401, because ":32401/1-1"
  // does not contain ":3240/1-1".
  const std::string needle = "usbip://127.0.0.1:" + std::to_string(usbip_port) + "/1-1";
  std::vector<std::uint32_t> out;
  std::optional<std::uint32_t> current;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A final line without a newline is still handled, because npos ends the loop with an empty
    // remainder.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    line = trim(line);
    // "Port 01: <Port in Use> ..." gives rest "01", which parses to 1. An unparsable number leaves
    // current empty, so matching lines are skipped until the next valid Port line.
    if (line.starts_with("Port ")) {
      std::string_view rest = line.substr(5);
      rest = rest.substr(0, rest.find(':'));
      current = parse_u32(trim(rest));
    } else if (current && line.find(needle) != std::string_view::npos) {
      out.push_back(*current);
    }
  }
  return out;
}

// Only port, tcp_port and busid vary between cases; the other fields are fixed values for the
// listing to print.
PortRecord record(std::uint32_t port, std::uint16_t tcp_port, std::string busid = "1-1") {
  PortRecord r;
  r.port = port;
  r.pid = 1;
  r.host = "127.0.0.1";
  r.tcp_port = tcp_port;
  r.busid = std::move(busid);
  r.speed = 2;
  r.id_vendor = 0x045e;
  r.id_product = 0x02ea;
  r.busnum = 1;
  r.devnum = 2;
  return r;
}

struct Case {
  const char* name;
  std::vector<PortRecord> records;
  std::uint16_t program_port;
  std::vector<std::uint32_t> expected;
};

// The records are formatted and then read back with the program's rules; the expected hub ports
// follow record order.
TEST(UsbipPortListing, TheProgramFindsExactlyTheHubPortsAttachedToIt) {
  const std::vector<Case> cases = {
      {"nothing attached", {}, 3240, {}},
      {"one port", {record(1, 3240)}, 3240, {1}},
      {"another program port", {record(1, 3240)}, 3241, {}},
      {"a port number that is a prefix", {record(1, 32401)}, 3240, {}},
      {"mixed", {record(1, 3240), record(2, 3241), record(3, 3240)}, 3240, {1, 3}},
      {"mixed, other port", {record(1, 3240), record(2, 3241), record(3, 3240)}, 3241, {2}},
      {"another bus id", {record(1, 3240, "1-2")}, 3240, {}},
      {"wide port numbers",
       {record(9, 50000), record(12, 50000), record(123, 50000)},
       50000,
       {9, 12, 123}},
  };
  for (const auto& c : cases) {
    const std::string text = format_port_listing(c.records);
    // The whole listing is printed on failure, so the line that misparsed can be seen.
    EXPECT_EQ(ports_pointing_at(text, c.program_port), c.expected) << c.name << "\n" << text;
  }
}

// A speed of 2 prints "Full Speed(12Mbps)" and 1 prints "Low Speed(1.5Mbps)". The hub port is
// padded to two digits. The leading "\n" shows that each Port line follows another line.
TEST(UsbipPortListing, PortLineShowsTheZeroPaddedNumberAndTheSpeed) {
  PortRecord low = record(1, 3240);
  low.speed = 1;
  const std::string text = format_port_listing(std::vector<PortRecord>{record(1, 3240), low});
  EXPECT_NE(text.find("\nPort 01: <Port in Use> at Full Speed(12Mbps)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nPort 01: <Port in Use> at Low Speed(1.5Mbps)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("usbip://127.0.0.1:3240/1-1\n"), std::string::npos) << text;
  // Vendor and product ids appear as four lowercase hex digits in parentheses.
  EXPECT_NE(text.find("(045e:02ea)"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvellon::usbip_tool
