// The command line of the stand-in driver tool: global options, then one command and its options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::usbip_tool {

inline constexpr std::uint16_t DEFAULT_TCP_PORT = 3240;

struct HelpCmd {
  friend bool operator==(const HelpCmd&, const HelpCmd&) = default;
};
struct AttachCmd {
  std::string remote;
  std::string busid;
  bool terse = false;
  std::optional<std::uint32_t> unlink_every;  // nullopt: environment or default
  friend bool operator==(const AttachCmd&, const AttachCmd&) = default;
};
struct DetachCmd {
  std::uint32_t port = 0;
  friend bool operator==(const DetachCmd&, const DetachCmd&) = default;
};
struct PortCmd {
  friend bool operator==(const PortCmd&, const PortCmd&) = default;
};
struct StatsCmd {
  std::uint32_t port = 0;
  bool times = false;    // every kept receive time
  bool reports = false;  // the bytes of the most recent reports
  friend bool operator==(const StatsCmd&, const StatsCmd&) = default;
};
struct SendCmd {
  std::uint32_t port = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const SendCmd&, const SendCmd&) = default;
};

using Action = std::variant<HelpCmd, AttachCmd, DetachCmd, PortCmd, StatsCmd, SendCmd>;

struct CommandLine {
  std::uint16_t tcp_port = DEFAULT_TCP_PORT;
  Action action;
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// args: the arguments after the program name. Fails with a one-line text naming the bad or
// missing argument.
Result<CommandLine> parse_command_line(std::span<const std::string_view> args);

// Hex digits, two per byte; blanks and colons between them are ignored. Fails on an odd digit
// count, a non-hex character or no byte at all.
Result<std::vector<std::uint8_t>> parse_hex(std::string_view text);
// Lowercase hex, two digits per byte, no separator. Never fails.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The text `usbip --help` prints. Never fails.
std::string help_text();

}  // namespace tarvellon::usbip_tool
