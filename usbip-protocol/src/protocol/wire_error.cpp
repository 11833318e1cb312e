/*
 * Turns wire and bridge errors into text: a Spanish user message and a debug form that names the
 * variant and then its fields, and wraps both kinds as the program's Error values. Each function
 * visits the WireError variant with one branch per alternative. to_error(BridgeError) builds on
 * to_error(WireError), and bridge_error_text reads back that Error's text, so a bridge error's
 * user text always carries the same prefix as its Error.
 */
#include "protocol/wire_error.hpp"

#include <type_traits>

#include "base/error.hpp"

namespace tarvellon::protocol {

std::string wire_error_text(const WireError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, StringTooLong>) {
          return "`" + std::string(v.field) + "` ocupa " + std::to_string(v.len) +
                 " bytes y el campo admite " + std::to_string(v.max) + " contando el terminador";
        } else if constexpr (std::is_same_v<V, Truncated>) {
          return "se esperaban " + std::to_string(v.expected) + " bytes y llegaron " +
                 std::to_string(v.got);
        } else {
          // The remaining alternative is InvalidValue, e.g. InvalidValue{"version", 262} reads
          // "valor 262 no válido para `version`".
          return "valor " + std::to_string(v.value) + " no válido para `" + std::string(v.field) +
                 "`";
        }
      },
      e);
}

std::string wire_error_debug(const WireError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, StringTooLong>) {
          return "StringTooLong { field: " + debug_quoted(v.field) +
                 ", max: " + std::to_string(v.max) + ", len: " + std::to_string(v.len) + " }";
        } else if constexpr (std::is_same_v<V, Truncated>) {
          return "Truncated { expected: " + std::to_string(v.expected) +
                 ", got: " + std::to_string(v.got) + " }";
        } else {
          return "InvalidValue { field: " + debug_quoted(v.field) +
                 ", value: " + std::to_string(v.value) + " }";
        }
      },
      e);
}

std::string bridge_error_text(const BridgeError& e) {
  return to_error(e).text();
}

std::string bridge_error_debug(const BridgeError& e) {
  // An I/O error shows its own text quoted; a wire error nests its debug form, e.g. Wire(Truncated
  // { expected: 18, got: 17 }).
  if (e.is_io()) return "Io(" + debug_quoted(e.io().text()) + ")";
  return "Wire(" + wire_error_debug(e.wire()) + ")";
}

Error to_error(const WireError& e) {
  return Error(wire_error_text(e));
}

Error to_error(const BridgeError& e) {
  // An I/O error keeps its own cause and gains the bridge prefix; a wire error first becomes an
  // Error from its user text, then gains the format prefix.
  if (e.is_io()) return e.io().context("error de E/S en el puente");
  return to_error(e.wire()).context("formato USB/IP inválido");
}

}  // namespace tarvellon::protocol
