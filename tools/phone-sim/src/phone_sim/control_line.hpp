// The control interface's line protocol: one command per line, one reply line per command.
// Replies: "ok", "ok {details}", a JSON object (stats), or "error {text}".
//
//   vibrate [id=N] [mask=N] [levels=LT,RT,LM,RM] [on=MS] [off=MS] [repeat=N] [mode=N] [token=N]
//   action TAG TEXT...          (TEXT is the rest of the line, taken as it is)
//   drop                        close every link at once
//   silent on|off               stop/resume sending anything on every link
//   offer VID:PID [file=PATH] [name=TEXT] [meta=TEXT]
//   withdraw TOKEN
//   refuse STATUS|off           answer encrypted connections with this status byte
//   pair CODE|off               accept pairing with this six-digit code
//   rekey                       new static key (a new identity for pinned clients)
//   stats [sends]
// Numbers are decimal or 0x-prefixed hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace tarvellon::phonesim {

struct CmdVibrate {
  std::optional<std::uint32_t> token;  // header argument; default the claimed device's token
  std::uint32_t id = 1;
  std::uint8_t mask = 0x0F;
  std::array<std::uint8_t, 4> levels{0, 0, 50, 50};
  std::uint16_t on_ms = 200;
  std::uint16_t off_ms = 100;
  std::uint8_t repeat = 0;
  std::uint8_t mode = 0;
  friend bool operator==(const CmdVibrate&, const CmdVibrate&) = default;
};
struct CmdAction {
  std::uint32_t tag = 0;
  std::string text;
  friend bool operator==(const CmdAction&, const CmdAction&) = default;
};
struct CmdDrop {
  friend bool operator==(const CmdDrop&, const CmdDrop&) = default;
};
struct CmdSilent {
  bool on = true;
  friend bool operator==(const CmdSilent&, const CmdSilent&) = default;
};
struct CmdOffer {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string file;  // empty: the built-in descriptor set
  std::string name;
  std::string meta;
  friend bool operator==(const CmdOffer&, const CmdOffer&) = default;
};
struct CmdWithdraw {
  std::uint32_t token = 0;
  friend bool operator==(const CmdWithdraw&, const CmdWithdraw&) = default;
};
struct CmdRefuse {
  std::optional<std::uint8_t> status;  // nothing: stop refusing
  friend bool operator==(const CmdRefuse&, const CmdRefuse&) = default;
};
struct CmdPair {
  std::optional<std::string> code;  // nothing: close pairing
  friend bool operator==(const CmdPair&, const CmdPair&) = default;
};
struct CmdRekey {
  friend bool operator==(const CmdRekey&, const CmdRekey&) = default;
};
struct CmdStats {
  bool sends = false;
  friend bool operator==(const CmdStats&, const CmdStats&) = default;
};

using Command = std::variant<CmdVibrate, CmdAction, CmdDrop, CmdSilent, CmdOffer, CmdWithdraw,
                             CmdRefuse, CmdPair, CmdRekey, CmdStats>;

// One line (without its line feed; a trailing carriage return is ignored). Errors: "empty
// command", "unknown command: {word}", "usage: {form}", "bad value for {key}: {text}",
// "unknown key: {key}".
Result<Command> parse_command(std::string_view line);

// A decimal or 0x-prefixed hexadecimal number no larger than `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);
// "VVVV:PPPP" in hexadecimal, four digits or fewer each.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_vid_pid(std::string_view text);
// Exactly six ASCII digits.
bool is_pairing_code(std::string_view text);

}  // namespace tarvellon::phonesim
