/*
 * Turns the arguments after the program name into a CommandLine: global options first, then
 * exactly one command whose own parser consumes every remaining argument. One Args cursor is
 * shared by the global loop and the command parsers, so an option that takes a value moves the
 * cursor past that value. Each parser stops at the first bad or missing argument and returns a
 * one-line error. Numbers go through parse_decimal, and send's data goes through parse_hex. to_hex
 * and help_text serve the commands.
 */
#include "usbip_tool/cli.hpp"

#include <charconv>
#include <limits>

namespace tarvellon::usbip_tool {
namespace {

// The whole text must be decimal digits within max: from_chars rejects a sign or leading blank,
// and a trailing character leaves ptr short of end. For example, "12a" stops at 'a' and fails, and
// "70000" against 65535 fails the range check. A value past 64 bits fails through ec.
Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max,
                                    std::string_view what) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) {
    return Error("'" + std::string(text) + "' is not a valid " + std::string(what));
  }
  return value;
}

Result<std::uint32_t> parse_u32(std::string_view text, std::string_view what) {
  // Bounded at 4294967295, so the cast below cannot truncate.
  auto v = parse_decimal(text, std::numeric_limits<std::uint32_t>::max(), what);
  if (!v) return std::move(v).error();
  return static_cast<std::uint32_t>(*v);
}

// Walks the arguments of one command; options take their value as the next argument or after
// '=' ("--remote=host").
class Args {
 public:
  explicit Args(std::span<const std::string_view> args) : args_(args) {}
  [[nodiscard]] bool done() const { return i_ >= args_.size(); }
  // Does not check bounds; every caller tests done() first.
  std::string_view next() { return args_[i_++]; }

  // When `arg` is the option (short or long form), takes its value.
  std::optional<Result<std::string_view>> value_of(std::string_view arg,
                                                   std::string_view short_name,
                                                   std::string_view long_name) {
    // The "--name=value" form is tried first. The argument must be longer than the long name, with
    // '=' right after it; for example, "--remote=" yields an empty value, which attach then
    // reports as a missing remote. Short names have no '=' form, so "-r=x" is an unknown argument.
    if (!long_name.empty() && arg.size() > long_name.size() && arg.starts_with(long_name) &&
        arg[long_name.size()] == '=') {
      return Result<std::string_view>(arg.substr(long_name.size() + 1));
    }
    // The outer optional is empty when the argument is not this option. The inner Result fails
    // when it is this option but no value follows.
    if (arg != short_name && arg != long_name) return std::nullopt;
    if (done())
      return Result<std::string_view>(Error("option " + std::string(arg) + " needs a value"));
    // The next argument is taken as the value even if it starts with '-': "-r -b" sets the remote
    // to "-b".
    return Result<std::string_view>(next());
  }

 private:
  std::span<const std::string_view> args_;
  std::size_t i_ = 0;
};

Error unknown_argument(std::string_view command, std::string_view arg) {
  return Error(std::string(command) + ": unknown argument '" + std::string(arg) + "'");
}

Result<Action> parse_attach(Args& a) {
  AttachCmd cmd;
  // A repeated option overwrites the earlier value.
  while (!a.done()) {
    std::string_view arg = a.next();
    if (auto v = a.value_of(arg, "-r", "--remote")) {
      if (!*v) return std::move(*v).error();
      cmd.remote = std::string(**v);
    } else if (auto b = a.value_of(arg, "-b", "--busid")) {
      if (!*b) return std::move(*b).error();
      cmd.busid = std::string(**b);
    } else if (auto u = a.value_of(arg, "", "--unlink-every")) {
      if (!*u) return std::move(*u).error();
      auto n = parse_u32(**u, "unlink interval");
      if (!n) return std::move(n).error();
      cmd.unlink_every = *n;
    } else if (arg == "--terse" || arg == "-t") {
      cmd.terse = true;
    } else {
      return unknown_argument("attach", arg);
    }
  }
  // Remote and bus id are both required; the flags are optional.
  if (cmd.remote.empty()) return Error("attach: missing -r/--remote <host>");
  if (cmd.busid.empty()) return Error("attach: missing -b/--busid <bus id>");
  return Action(cmd);
}

// Commands that name a hub port with -p/--port.
Result<std::uint32_t> port_option(Args& a, std::string_view arg, bool& matched) {
  auto v = a.value_of(arg, "-p", "--port");
  matched = v.has_value();
  if (!v) return std::uint32_t{0};
  if (!*v) return std::move(*v).error();
  auto n = parse_u32(**v, "hub port number");
  if (!n) return std::move(n).error();
  if (*n == 0) return Error("hub port numbers start at 1");
  return *n;
}

Result<Action> parse_detach(Args& a) {
  DetachCmd cmd;
  while (!a.done()) {
    std::string_view arg = a.next();
    bool matched = false;
    auto p = port_option(a, arg, matched);
    // detach accepts nothing but the port option.
    if (!matched) return unknown_argument("detach", arg);
    if (!p) return std::move(p).error();
    cmd.port = *p;
  }
  if (cmd.port == 0) return Error("detach: missing -p/--port <hub port>");
  return Action(cmd);
}

Result<Action> parse_stats(Args& a) {
  StatsCmd cmd;
  while (!a.done()) {
    std::string_view arg = a.next();
    bool matched = false;
    auto p = port_option(a, arg, matched);
    if (matched) {
      if (!p) return std::move(p).error();
      cmd.port = *p;
    } else if (arg == "--times") {
      cmd.times = true;
    } else if (arg == "--reports") {
      cmd.reports = true;
    } else {
      return unknown_argument("stats", arg);
    }
  }
  if (cmd.port == 0) return Error("stats: missing -p/--port <hub port>");
  return Action(cmd);
}

Result<Action> parse_send(Args& a) {
  SendCmd cmd;
  std::string hex;
  while (!a.done()) {
    std::string_view arg = a.next();
    bool matched = false;
    auto p = port_option(a, arg, matched);
    if (matched) {
      if (!p) return std::move(p).error();
      cmd.port = *p;
    } else if (arg.starts_with("-")) {
      return unknown_argument("send", arg);
    } else {
      hex += arg;
    }
  }
  if (cmd.port == 0) return Error("send: missing -p/--port <hub port>");
  auto data = parse_hex(hex);
  // parse_hex's error is prefixed with the command name.
  if (!data) return std::move(data).error().context("send");
  cmd.data = std::move(*data);
  return Action(cmd);
}

}  // namespace

Result<CommandLine> parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  Args a(args);
  // Global options stand before the command.
  while (!a.done()) {
    std::string_view arg = a.next();
    // Help returns at once, ignoring any arguments after it.
    if (arg == "-h" || arg == "--help") {
      line.action = HelpCmd{};
      return line;
    }
    if (auto v = a.value_of(arg, "", "--tcp-port")) {
      if (!*v) return std::move(*v).error();
      // Bounded to 65535 so the narrowing to 16 bits is exact; 0 is refused separately.
      auto port = parse_decimal(**v, 65535, "TCP port");
      if (!port) return std::move(port).error();
      if (*port == 0) return Error("'0' is not a valid TCP port");
      line.tcp_port = static_cast<std::uint16_t>(*port);
      continue;
    }
    // A placeholder that every command branch overwrites; the unknown-command branch returns
    // before it is read.
    Result<Action> action = Error("");
    if (arg == "attach") {
      action = parse_attach(a);
    } else if (arg == "detach") {
      action = parse_detach(a);
    } else if (arg == "port") {
      // port takes no arguments; the first extra one is reported.
      if (!a.done()) return unknown_argument("port", a.next());
      action = Action(PortCmd{});
    } else if (arg == "stats") {
      action = parse_stats(a);
    } else if (arg == "send") {
      action = parse_send(a);
    } else {
      return Error("unknown command or option '" + std::string(arg) + "'");
    }
    if (!action) return std::move(action).error();
    line.action = std::move(*action);
    return line;
  }
  // Reached only when there are no arguments, or only global options.
  return Error("no command given (try --help)");
}

// high holds the first digit of a byte, or -1 while none is pending. Blanks may even fall between
// the two digits: "1 a:2b" gives 0x1a, 0x2b, while "1a2" ends with 2 pending and fails as odd.
Result<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return Error(std::string("'") + c + "' is not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) return Error("odd number of hex digits");
  if (out.empty()) return Error("no data bytes given");
  return out;
}

// Each byte becomes its high nibble then its low nibble: {0x0f, 0xa0} gives "0fa0".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string help_text() {
  return R"(usage: usbip [--tcp-port <port>] <command> [<args>]

A userspace USB/IP host: imports a device from a USB/IP server, enumerates it like a host
driver and keeps its interrupt IN endpoint polled from a background process per hub port.

global options:
  --tcp-port <port>        TCP port of the USB/IP server (default 3240)
  -h, --help               this text

commands:
  attach -r <host> -b <bus id> [--terse] [--unlink-every <n>]
                           import the device and attach it to a free hub port; prints the
                           port (only the number with --terse); exits non-zero on failure
  detach -p <port>         release a hub port: its connection is closed
  port                     list the attached hub ports
  stats -p <port> [--times] [--reports]
                           counters of a hub port as JSON; --times adds the receive time
                           (CLOCK_MONOTONIC ns) of every kept report, --reports the bytes of
                           the most recent reports
  send -p <port> <hex>     send one OUT transfer to the device's interrupt OUT endpoint

environment:
  TARVELLON_USBIP_STATE          folder of the hub port state (default
                                 $XDG_RUNTIME_DIR/tarvellon-usbip, else /tmp/tarvellon-usbip-<uid>)
  TARVELLON_USBIP_UNLINK_EVERY   unlink and resubmit one outstanding IN transfer after every
                                 <n> IN completions (default 500; 0 never)
)";
}

}  // namespace tarvellon::usbip_tool
