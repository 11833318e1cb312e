#include "host/json_text.hpp"

#include <gtest/gtest.h>

namespace tarvellon {
namespace {

TEST(JsonQuote, EscapesExactlyTheCharactersJsonNeeds) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a\"\\\n\x01"s, R"("a\"\\\n\u0001")"},
      {"\r\t", R"("\r\t")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b\x0c\x08", R"("\u000b\u000c\u0008")"},
      {"\0x"s, R"("\u0000x")"},
      {" ~\x7f", "\" ~\x7f\""},              // space, tilde and DEL unchanged
      {"Conexión · 🎮", "\"Conexión · 🎮\""},  // non-ASCII copied as UTF-8
      {"/</script>", R"("/</script>")"},     // slash is not escaped
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvellon
