#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvellon {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"GET /a", "GET /a"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                        // overlong lead bytes are never valid
      {"\xE2\x82", fffd},                               // truncated at the end: one replacement
      {"\xE2\x82x", fffd + "x"},                        // truncated before an ASCII byte
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate: the lead alone is a prefix
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
}

}  // namespace
}  // namespace tarvellon
