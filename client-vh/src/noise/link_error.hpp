// The error kinds of the encrypted link and their text form, e.g. Rejected(2), TooLarge,
// Handshake("msg2: decrypt error"), Io(Os { code: 111, kind: ConnectionRefused, ... }).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tarvellon::noise {

struct LinkError {
  enum class Kind { Io, Handshake, StaticMismatch, Rejected, TooLarge };

  Kind kind = Kind::Io;
  std::string text;         // Io: the I/O error's text form; Handshake: the handshake's text
  std::uint8_t status = 0;  // Rejected: the server's status byte

  static LinkError io(const std::error_code& ec);
  static LinkError io_text(std::string text) { return {Kind::Io, std::move(text), 0}; }
  static LinkError handshake(std::string text) { return {Kind::Handshake, std::move(text), 0}; }
  static LinkError static_mismatch() { return {Kind::StaticMismatch, {}, 0}; }
  static LinkError rejected(std::uint8_t status) { return {Kind::Rejected, {}, status}; }
  static LinkError too_large() { return {Kind::TooLarge, {}, 0}; }

  // The variant's name, then its carried value in parentheses. Never fails.
  std::string to_string() const;

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

// An I/O error's full text form: for a system error its number, its kind's name and its message
// (`Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }`), otherwise
// `Custom { kind: Other, error: "..." }`. Never fails.
std::string io_error_text(const std::error_code& ec);

// True for an error number of the operating system (whichever category carries it). Never fails.
bool is_os_error(const std::error_code& ec);

// An I/O error as one line: the message and, for a system error, "(os error {number})", e.g.
// `Connection refused (os error 111)`. Never fails.
std::string io_error_message(const std::error_code& ec);

}  // namespace tarvellon::noise
