// How often the host unlinks a transfer comes from the environment when the attach line does not
// say; anything unreadable falls back to the default rather than to "never" or to garbage.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "usbip_tool/host.hpp"

namespace tarvellon::usbip_tool {
namespace {

TEST(UsbipUnlinkSetting, ReadFromTheEnvironmentWithADefault) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 500}, {"0", 0},     {"7", 7},    {"", 500},
      {"abc", 500},        {"12x", 500}, {"-3", 500}, {"4294967296", 500},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TARVELLON_USBIP_UNLINK_EVERY", c.value);
    EXPECT_EQ(unlink_every_from_env(), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tarvellon::usbip_tool
