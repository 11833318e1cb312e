/*
 * Checks the query-string helpers, each through a table of inputs run in a loop that prints the
 * failing input. The helpers read one named parameter from a request target, parse it as a hex
 * 16-bit value or as a capped level, return raw still-encoded parameters, percent-decode into
 * UTF-8, clean note text and find UTF-8 character boundaries. The number parsers work on
 * query_param's filtered output, which is why signs and other symbols vanish before parsing.
 */
#include "ui/query.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvellon {
namespace {

// query_param filters the value instead of decoding it, so "%31%32%33" keeps only "313233" and a
// raw é disappears. Names match exactly and case-sensitively, and the first match wins. A second
// "?" is ordinary text: in "a=1?key=2&key=3" the pair "a" holds "1?key=2", so key gives "3".
TEST(QueryParam, KeepsOnlyAsciiLettersAndDigitsUndecoded) {
  struct Case {
    const char* target;
    const char* name;
    const char* want;
  } cases[] = {
      {"/__pair?code=12-34.56", "code", "123456"},
      {"/__pair?code=%31%32%33", "code", "313233"},
      {"/vibrate?motor=l+m_:x%C3%A9", "motor", "lmxC3A9"},
      {"/vibrate?motor=\xC3\xA9z", "motor", "z"},
      {"/x?a=1&key=first&key=second", "key", "first"},
      {"/x?xkey=1&Key=2", "key", ""},
      {"/x?&&key=v&", "key", "v"},
      {"/x?key=", "key", ""},
      {"/x?key", "key", ""},
      {"/x", "key", ""},
      {"/x?a=1?key=2&key=3", "key", "3"},
      {"/x?a=1&b=2?key=3", "b", "2key3"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.target, c.name), c.want) << c.target;
}

// Leading zeros may go past four digits, so "000000ffFF" reads as 0xFFFF, but "12345" overflows 16
// bits and is refused. "0x" fails because x is no hex digit. "-1" gives 1 because the minus sign
// is filtered out first.
TEST(QueryHexU16, ReadsHexOrRefuses) {
  struct Case {
    const char* target;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"/select?vid=3285", 0x3285},
      {"/select?vid=03285", 0x3285},
      {"/select?vid=000000ffFF", 0xFFFF},
      {"/select?vid=0", 0},
      {"/select?vid=0x3285", std::nullopt},
      {"/select?vid=12345", std::nullopt},
      {"/select?vid=g1", std::nullopt},
      {"/select?vid=", std::nullopt},
      {"/select", std::nullopt},
      {"/select?vid=-1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(query_hex_u16(c.target, "vid"), c.want) << c.target;
}

// Values over 100 cap at 100, and "-5" reads as 5 once the minus sign is dropped. 4294967295 still
// parses and caps, but 4294967296 overflows and falls back to 0. "1e3" keeps its letter, so it is
// not a number and gives 0.
TEST(QueryLevel, CapsAtHundredAndFallsBackToZero) {
  struct Case {
    const char* target;
    std::uint8_t want;
  } cases[] = {
      {"/rumble?lm=150", 100}, {"/rumble?lm=-5", 5},           {"/rumble?lm=100", 100},
      {"/rumble?lm=42", 42},   {"/rumble?lm=007", 7},          {"/rumble", 0},
      {"/rumble?lm=ab", 0},    {"/rumble?lm=4294967295", 100}, {"/rumble?lm=4294967296", 0},
      {"/rumble?lm=1e3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(query_level(c.target, "lm"), c.want) << c.target;
}

// Raw parameters keep their percent escapes and can contain "=". An empty value returns "", while
// an absent name returns nullopt.
TEST(RawParam, FirstExactNameWinsAndStaysEncoded) {
  auto parts = query_parts(query_of("/config/set?xkey=0&key=a%20b&value=&key=z&s=1"));
  EXPECT_EQ(raw_param_key(parts), "a%20b");
  EXPECT_EQ(raw_param_value(parts), "");
  EXPECT_EQ(raw_param_s(parts), "1");
  EXPECT_EQ(raw_param_t(parts), std::nullopt);

  auto none = query_parts(query_of("/note"));
  EXPECT_EQ(raw_param_t(none), std::nullopt);
  EXPECT_EQ(raw_param(query_parts(query_of("/note?T=1&t=a=b")), "t"), "a=b");
}

// "+" decodes to a space but "%2B" decodes to a literal plus. Malformed escapes stay as typed, so
// in "%%41" the first "%" stays and "%41" becomes A. Invalid UTF-8 becomes EF BF BD: a lone or
// truncated sequence gives one, and the encoded surrogate ED A0 80 gives three, one per byte.
TEST(PercentDecode, DecodesEscapesAndPlus) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"a+b", "a b"},
      {"%20", " "},
      {"%C3%A9", "\xC3\xA9"},
      {"%zz", "%zz"},
      {"x%4", "x%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%2B", "+"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"a%E2%82b",
       "a\xEF\xBF\xBD"
       "b"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.raw), c.want) << c.raw;
}

TEST(SanitizeText, DropsControlsAndCountsCharacters) {
  std::string long_text;
  // Every tenth character is a newline and is dropped, leaving 360 é characters. The result is cut
  // to 300 characters, or 600 bytes, so the limit counts characters and not bytes.
  for (int i = 0; i < 400; ++i) long_text += i % 10 == 9 ? "\n" : "\xC3\xA9";
  std::string got = sanitize_text(long_text, NOTE_MAX_CHARS);
  std::string want;
  for (int i = 0; i < 300; ++i) want += "\xC3\xA9";
  EXPECT_EQ(got, want);

  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 300, ""},
      {"a\tb\x7F"
       "c\xC2\x85"
       "d\xC2\xA0"
       "e",
       300,
       "abcd\xC2\xA0"
       "e"},
      {"abc", 0, ""},
      {"\x01\x02xyz", 2, "xy"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.text, c.max), c.want) << c.text;
}

// The empty string counts as all digits. Digits from other scripts and a leading space do not.
TEST(AllAsciiDigits, OnlyZeroToNine) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"", true},
      {"0123456789", true},
      {"12a", false},
      {"\xD9\xA1\xD9\xA2", false},          // Arabic-Indic digits
      {"\xEF\xBC\x91\xEF\xBC\x92", false},  // full-width digits
      {" 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(all_ascii_digits(c.text), c.want) << c.text;
}

TEST(CharBoundaryFrom, StepsByLeadByte) {
  // Byte offsets: a at 0, é at 1–2, € at 3–5, the emoji at 6–9 and z at 10, for 11 bytes in all. A
  // position already on a boundary returns itself, and one inside a character moves to the next
  // start, so 2 gives 3 and 7 gives 10. A position at or past the end gives nullopt, even 0 in an
  // empty string.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  struct Case {
    std::size_t pos;
    std::optional<std::size_t> want;
  } cases[] = {
      {0, 0},
      {1, 1},
      {2, 3},
      {3, 3},
      {4, 6},
      {6, 6},
      {7, 10},
      {10, 10},
      {11, std::nullopt},
      {50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(char_boundary_from(text, c.pos), c.want) << c.pos;
  EXPECT_EQ(char_boundary_from("", 0), std::nullopt);
}

}  // namespace
}  // namespace tarvellon
