/*
 * Checks that the descriptor files under testdata/gip parse into sets whose endpoint lists and
 * alternate settings match what each controller is expected to expose, and that the built-in set
 * equals one of those files. Each load yields a result that is either a descriptor set or an error
 * with readable text. The same error style is then checked for parse_options, covering defaults,
 * repeated --device flags and the refusals of each option.
 */
#include "phone_sim/descriptors.hpp"

#include <gtest/gtest.h>

#include "phone_sim/options.hpp"

namespace tarvellon::phonesim {
namespace {

// Ends in a slash so a bare file name can be appended directly.
const std::string kGip = std::string(TARVELLON_TESTDATA_DIR) + "/gip/";

// Both the device descriptor and the configuration set of the built-in set must equal those in
// 045e_02ea.hex, so a change to either side fails here.
TEST(Descriptors, BuiltInSetIsTheTestdataFile) {
  auto file = load_descriptor_file(kGip + "045e_02ea.hex");
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file->device, default_descriptor_set().device);
  EXPECT_EQ(file->config, default_descriptor_set().config);
}

// The OUT endpoint comes first and the IN endpoint second. The IN address is the OUT address with
// bit 0x80 set, e.g. 0x02 and 0x82.
TEST(Descriptors, EndpointsOfEachController) {
  struct Case {
    const char* file;
    std::uint8_t gip_out;
    std::uint8_t gip_in;
    std::size_t endpoints;
  } cases[] = {
      {"045e_02ea.hex", 0x02, 0x82, 6},
      {"045e_0b12.hex", 0x02, 0x82, 8},
      {"045e_02d1.hex", 0x01, 0x81, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto set = load_descriptor_file(kGip + c.file);
    ASSERT_TRUE(set.ok()) << set.error().text();
    auto eps = set->endpoints();
    ASSERT_EQ(eps.size(), c.endpoints);
    EXPECT_EQ(eps[0].address, c.gip_out);
    EXPECT_EQ(eps[1].address, c.gip_in);
    EXPECT_EQ(eps[1].interface, 0);
    EXPECT_EQ(eps[1].max_packet, 64);
    // Every file offers interface 1 with alternate setting 1, and none offers alternate setting 2.
    EXPECT_TRUE(set->has_alternate(1, 1));
    EXPECT_FALSE(set->has_alternate(1, 2));
  }
}

// Errors name the 1-based line that failed. A lone digit on a third line is refused as not hex, so
// lines after the second are still read.
TEST(Descriptors, RefusesMalformedHex) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"12 01 00\n", "expected two lines of hex bytes"},
      {"12 01 0g\n", "line 1: not hex"},
      {"12 01 00 02 ff 47 d0 40 5e 04 ea 02 08 04 01 02 03 01\n09 02 60\n3\n", "line 3: not hex"},
      // A device descriptor of the wrong type is caught by the descriptor tree's checks.
      {"12 02 00 02 ff 47 d0 40 5e 04 ea 02 08 04 01 02 03 01\n"
       "09 02 12 00 01 01 00 a0 fa 09 04 00 00 00 ff 47 d0 00\n",
       "descriptor tree: valor 2 no válido para `device`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_descriptor_hex(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// "vid:pid=file" takes its descriptors from the file. A bare "vid:pid" keeps the given vendor id
// but gets the built-in descriptors, whose product id is 0x02ea rather than 0xabcd. ctl_path is
// the --state folder plus "/ctl.sock".
TEST(Options, DefaultsAndDevices) {
  auto o = parse_options({"--port", "9000", "--state", "/tmp/x", "--device",
                          "045e:02d1=" + kGip + "045e_02d1.hex", "--device", "1234:abcd"});
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->port, 9000);
  EXPECT_EQ(o->ctl_path, "/tmp/x/ctl.sock");
  EXPECT_EQ(o->server_name, "phone-sim");
  ASSERT_EQ(o->devices.size(), 2u);
  EXPECT_EQ(o->devices[0].descriptors.product_id(), 0x02d1);
  EXPECT_EQ(o->devices[1].vendor_id, 0x1234);
  EXPECT_EQ(o->devices[1].descriptors.product_id(), 0x02ea);

  // With no --device, exactly one default device is added and the rate defaults to 250 Hz.
  auto d = parse_options({"--state", "/tmp/y"});
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->devices.size(), 1u);
  EXPECT_EQ(d->devices[0].vendor_id, 0x3285);
  EXPECT_EQ(d->devices[0].product_id, 0x0689);
  EXPECT_EQ(d->rate_hz, 250u);
}

TEST(Options, RefusesBadValues) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--port", "65535"}, "--port: bad value: 65535"},
      {{"--port"}, "--port: value missing"},
      {{"--rate", "0"}, "--rate: bad value: 0"},
      {{"--server-id", std::string(65, 'a')}, "--server-id: bad value: "},
      {{"--pairing-code", "12345"}, "--pairing-code: bad value: 12345"},
      {{"--device", "nope"}, "--device: bad value: nope"},
      {{"--refuse", "0"}, "--refuse: bad value: 0"},
      {{"extra"}, "unknown option: extra"},
      {{"--colour", "red"}, "unknown option: --colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = parse_options(c.args);
    ASSERT_FALSE(got.ok());
    // Only the start of the message is compared, so details after the expected prefix, such as the
    // 65-character server id, may vary.
    EXPECT_EQ(got.error().text().substr(0, std::string(c.error).size()), c.error);
  }
}

}  // namespace
}  // namespace tarvellon::phonesim
