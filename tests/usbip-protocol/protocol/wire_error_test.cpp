/*
 * Fixes the Spanish user-facing texts and the debug forms of WireError and BridgeError, and how
 * to_error carries them into the general Error type. Debug forms use a Name { field: value }
 * layout with quoted strings. Texts print values in decimal, so 0x0106 appears as 262. A
 * BridgeError's text puts its own label before the inner error's text. The cause that to_error
 * exposes is the innermost text, even after context() adds an outer label.
 */
#include "protocol/wire_error.hpp"

#include <gtest/gtest.h>

namespace tarvellon::protocol {
namespace {

TEST(WireError, TextsAndDebugForms) {
  struct Case {
    WireError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {StringTooLong{"busid", 32, 40},
       "`busid` ocupa 40 bytes y el campo admite 32 contando el terminador",
       "StringTooLong { field: \"busid\", max: 32, len: 40 }"},
      {StringTooLong{"path", 256, 256},
       "`path` ocupa 256 bytes y el campo admite 256 contando el terminador",
       "StringTooLong { field: \"path\", max: 256, len: 256 }"},
      {Truncated{18, 17}, "se esperaban 18 bytes y llegaron 17",
       "Truncated { expected: 18, got: 17 }"},
      {InvalidValue{"version", 0x0106}, "valor 262 no válido para `version`",
       "InvalidValue { field: \"version\", value: 262 }"},
      {InvalidValue{"command", 0xFFFFFFFF}, "valor 4294967295 no válido para `command`",
       "InvalidValue { field: \"command\", value: 4294967295 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_error_text(c.error), c.text);
    EXPECT_EQ(wire_error_debug(c.error), c.debug);
    EXPECT_EQ(to_error(c.error).text(), c.text);
  }
}

TEST(BridgeError, TextsKeepTheInnerChain) {
  // An I/O error wraps a general Error, and its debug form quotes that error's text.
  const auto io = BridgeError::Io(Error("early eof"));
  EXPECT_EQ(bridge_error_text(io), "error de E/S en el puente: early eof");
  EXPECT_EQ(bridge_error_debug(io), "Io(\"early eof\")");
  EXPECT_EQ(to_error(io).cause(), "early eof");

  const auto wire = BridgeError::Wire(InvalidValue{"version", 0x0106});
  EXPECT_EQ(bridge_error_text(wire), "formato USB/IP inválido: valor 262 no válido para `version`");
  EXPECT_EQ(bridge_error_debug(wire), "Wire(InvalidValue { field: \"version\", value: 262 })");
  const Error as_error = to_error(wire).context("cliente USB/IP");
  EXPECT_EQ(as_error.text(),
            "cliente USB/IP: formato USB/IP inválido: valor 262 no válido para `version`");
  // cause() skips both the added context and the bridge label, and returns the wire error's own
  // text.
  EXPECT_EQ(as_error.cause(), "valor 262 no válido para `version`");
}

}  // namespace
}  // namespace tarvellon::protocol
