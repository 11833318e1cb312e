// Errors of the USB/IP record layer and of the list/import exchange, with their user texts and
// their debug forms (variant name, then the fields in declared order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "protocol/expected.hpp"

namespace tarvellon::protocol {

// Field names are static texts ("path", "busid", "version", "command", "direction", "device",
// "configuration", "bLength", "bNumInterfaces").
struct StringTooLong {
  std::string_view field;
  std::size_t max = 0;
  std::size_t len = 0;
  friend bool operator==(const StringTooLong&, const StringTooLong&) = default;
};
struct Truncated {
  std::size_t expected = 0;
  std::size_t got = 0;
  friend bool operator==(const Truncated&, const Truncated&) = default;
};
struct InvalidValue {
  std::string_view field;
  std::uint32_t value = 0;
  friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
};

using WireError = std::variant<StringTooLong, Truncated, InvalidValue>;

template <class T>
using WireResult = Expected<T, WireError>;

// An error of the list/import exchange: an I/O failure of the connection or a malformed record.
class BridgeError {
 public:
  static BridgeError Io(Error io) { return BridgeError(std::move(io)); }
  static BridgeError Wire(WireError wire) { return BridgeError(std::move(wire)); }

  [[nodiscard]] bool is_io() const { return v_.index() == 0; }
  [[nodiscard]] const Error& io() const { return std::get<0>(v_); }
  [[nodiscard]] const WireError& wire() const { return std::get<1>(v_); }
  friend bool operator==(const BridgeError&, const BridgeError&) = default;

 private:
  explicit BridgeError(Error io) : v_(std::in_place_index<0>, std::move(io)) {}
  explicit BridgeError(WireError wire) : v_(std::in_place_index<1>, std::move(wire)) {}
  std::variant<Error, WireError> v_;
};

// The user text, e.g. "se esperaban 18 bytes y llegaron 17". Never fails.
std::string wire_error_text(const WireError& e);
// The debug form, e.g. StringTooLong { field: "busid", max: 32, len: 40 }. Never fails.
std::string wire_error_debug(const WireError& e);
// "error de E/S en el puente: {}" or "formato USB/IP inválido: {}". Never fails.
std::string bridge_error_text(const BridgeError& e);
// Io("early eof") or Wire(InvalidValue { field: "version", value: 262 }). Never fails.
std::string bridge_error_debug(const BridgeError& e);

// As the program's error values: the wire text is the cause; a bridge error adds its prefix as
// the outermost context. Never fail.
Error to_error(const WireError& e);
Error to_error(const BridgeError& e);

}  // namespace tarvellon::protocol
