// The interrupt endpoints the host polls and writes, read from real controllers' configuration
// sets, and the malformed sets it must refuse instead of walking past their end.
#include "usbip_tool/descriptors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvellon::usbip_tool {
namespace {

// Line 2 of a testdata/gip file: the whole configuration set.
std::vector<std::uint8_t> config_set(const std::string& name) {
  std::ifstream in(std::string(TARVELLON_TESTDATA_DIR) + "/gip/" + name);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::istringstream hex(line);
  std::vector<std::uint8_t> out;
  unsigned v = 0;
  while (hex >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(UsbipDescriptors, FindsTheInterruptEndpointsOfInterfaceZero) {
  struct Case {
    const char* file;
    InterruptEndpoints expected;
  };
  const std::vector<Case> cases = {
      {"045e_02ea.hex", {{0x82, 64, 4}, {0x02, 64, 4}}},
      // Three interfaces with alternate settings: only interface 0, alternate 0 counts.
      {"045e_0b12.hex", {{0x82, 64, 4}, {0x02, 64, 4}}},
      {"045e_02d1.hex", {{0x81, 64, 4}, {0x01, 64, 4}}},
  };
  for (const auto& c : cases) {
    const auto set = config_set(c.file);
    ASSERT_GT(set.size(), 9u) << c.file;
    auto got = interrupt_endpoints(set);
    ASSERT_TRUE(got.ok()) << c.file << ": " << got.error().text();
    EXPECT_EQ(*got, c.expected) << c.file;
    EXPECT_EQ(got->in.number(), c.expected.in.address & 0x0Fu);
  }
}

TEST(UsbipDescriptors, RefusesMalformedSets) {
  const auto good = config_set("045e_02ea.hex");
  ASSERT_EQ(good.size(), 96u);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> set;
    const char* error_part;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "not a configuration"});
  auto wrong_type = good;
  wrong_type[1] = 0x01;
  cases.push_back({"device descriptor type", wrong_type, "not a configuration"});
  auto zero_length = good;
  zero_length[9] = 0;  // the first interface descriptor
  cases.push_back({"zero length", zero_length, "bad length 0"});
  cases.push_back({"cut inside an endpoint",
                   std::vector<std::uint8_t>(good.begin(), good.begin() + 20), "bad length"});
  // Only the header and interface 0 without its endpoints.
  cases.push_back({"no endpoints", std::vector<std::uint8_t>(good.begin(), good.begin() + 18),
                   "no interrupt IN"});
  auto bulk = good;
  bulk[18 + 7 + 3] = 0x02;  // the IN endpoint made bulk
  cases.push_back({"bulk IN", bulk, "no interrupt IN"});
  for (const auto& c : cases) {
    auto got = interrupt_endpoints(c.set);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << got.error().text();
  }
}

}  // namespace
}  // namespace tarvellon::usbip_tool
