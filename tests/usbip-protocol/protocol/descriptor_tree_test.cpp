/*
 * Tests parse_descriptor_tree on USB descriptor blobs written as hex. The sources are a small
 * device-plus-configuration blob, a table of small edits to it that must each fail with one exact
 * WireError, and testdata files read from disk. The failure table fixes the order of the checks:
 * the 18-byte device descriptor first, then the 9-byte configuration header, then wTotalLength
 * against the blob, then each descriptor's bLength inside wTotalLength, and last the interfaces
 * found against bNumInterfaces. For the real files, the result is also checked through
 * encode_device_record at fixed byte offsets.
 */
#include "protocol/descriptor_tree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hex.hpp"
#include "protocol/records.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon::protocol {
namespace {

using test::hex;

// A small valid blob: device descriptor, configuration (2 interfaces), interface 0 with an
// endpoint, interface 1 with two alternate settings. wTotalLength = 9 + 9 + 7 + 9 + 9 = 43.
std::vector<std::uint8_t> small_blob() {
  // Offsets that the failure table edits: the configuration descriptor starts at 18 (wTotalLength
  // at 20–21, bNumInterfaces at 22), interface 0 at 27, its endpoint at 36, and interface 1's two
  // settings at 43 and 52, for 61 bytes in all.
  return hex(
      "12 01 00 02 ff 47 d0 40 5e 04 ea 02 08 04 01 02 03 01"
      " 09 02 2b 00 02 01 00 a0 fa"
      " 09 04 00 00 01 ff 47 d0 00"
      " 07 05 81 03 40 00 04"
      " 09 04 01 00 00 ff 47 d0 00"
      " 09 04 01 01 02 ff 47 d0 00");
}

TEST(DescriptorTree, SmallBlobParses) {
  auto tree = parse_descriptor_tree(small_blob());
  // gtest builds the streamed message only when the assertion fails, so tree.error() is read only
  // on an error result.
  ASSERT_TRUE(tree.ok()) << wire_error_debug(tree.error());
  EXPECT_EQ(tree->bNumInterfaces, 2);
  EXPECT_EQ(tree->bConfigurationValue, 1);
  // The device descriptor stores idProduct little-endian at bytes 10–11 ("ea 02"), which gives
  // 0x02EA.
  EXPECT_EQ(tree->idProduct, 0x02EA);
}

// A bad bLength is reported with the descriptor's type value (1 for device, 2 for configuration),
// not the length. A short wTotalLength is reported as Truncated{wTotalLength + 18, 61}, for
// example 44 + 18 = 62 against the 61 bytes present.
TEST(DescriptorTree, Failures) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    WireError error;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, Truncated{18, 0}},
      {"17 bytes", [](auto& b) { b.resize(17); }, Truncated{18, 17}},
      {"device type 2", [](auto& b) { b[1] = 2; }, InvalidValue{"device", 2}},
      {"device bLength 17", [](auto& b) { b[0] = 17; }, InvalidValue{"device", 1}},
      {"device descriptor alone", [](auto& b) { b.resize(18); }, Truncated{27, 18}},
      {"26 bytes", [](auto& b) { b.resize(26); }, Truncated{27, 26}},
      {"configuration type 4", [](auto& b) { b[19] = 4; }, InvalidValue{"configuration", 4}},
      {"configuration bLength 8", [](auto& b) { b[18] = 8; }, InvalidValue{"configuration", 2}},
      {"wTotalLength past the blob", [](auto& b) { b[20] = 44; }, Truncated{44 + 18, 61}},
      {"wTotalLength 0x0100 past the blob", [](auto& b) { b[21] = 1; }, Truncated{0x12B + 18, 61}},
      {"zero-length descriptor", [](auto& b) { b[27] = 0; }, InvalidValue{"bLength", 0}},
      {"one-byte descriptor", [](auto& b) { b[27] = 1; }, InvalidValue{"bLength", 1}},
      {"last descriptor overruns wTotalLength", [](auto& b) { b[52] = 10; },
       InvalidValue{"bLength", 10}},
      {"last descriptor runs past wTotalLength into bytes beyond it",
       [](auto& b) {
         // The extra byte makes the blob long enough for the 10-byte descriptor at 52, yet it
         // still fails, because the walk is bounded by wTotalLength (18 + 43 = 61) and not by the
         // blob size.
         b.push_back(0);
         b[52] = 10;
       },
       InvalidValue{"bLength", 10}},
      {"declares 3 interfaces, holds 2", [](auto& b) { b[22] = 3; },
       InvalidValue{"bNumInterfaces", 3}},
      {"declares 2 interfaces, holds 1",
       [](auto& b) {
         b[45] = 0;  // interface 1, alternate setting 0, becomes interface 0's setting 1
         b[46] = 1;
       },
       InvalidValue{"bNumInterfaces", 2}},
      {"interface descriptor too short to count",
       [](auto& b) {
         // Interface 1's first setting loses its last byte (bLength 8).
         b.erase(b.begin() + 51);
         // The 8-byte descriptor still chains to the next one at 51, and wTotalLength shrinks to
         // 42 to match. The walk stays in bounds, but a descriptor shorter than 9 bytes is not
         // counted as an interface, which leaves only one.
         b[43] = 8;
         b[20] = 42;
       },
       InvalidValue{"bNumInterfaces", 2}},
  };
  // Each case edits a fresh copy, so edits never pile up across cases.
  for (const auto& c : cases) {
    auto blob = small_blob();
    c.edit(blob);
    auto tree = parse_descriptor_tree(blob);
    ASSERT_FALSE(tree.ok()) << c.name;
    EXPECT_EQ(tree.error(), c.error) << c.name << ": " << wire_error_debug(tree.error());
  }
}

TEST(DescriptorTree, BytesAfterWTotalLengthAreNotWalked) {
  auto blob = small_blob();
  // If the parser walked past wTotalLength, this byte would fail as InvalidValue{"bLength", 0}.
  blob.push_back(0);  // a zero-length "descriptor" just past the declared end
  EXPECT_TRUE(parse_descriptor_tree(blob).ok());
}

TEST(DescriptorTree, ConfigurationWithoutInterfaces) {
  // wTotalLength 9: nothing to walk; bNumInterfaces 0 matches.
  auto blob =
      hex("12 01 00 02 ff 47 d0 40 5e 04 ea 02 08 04 01 02 03 01 09 02 09 00 00 01 00 a0 fa");
  // The configuration header alone gives wTotalLength 9, so there are no descriptors to walk and
  // zero interfaces agree with bNumInterfaces 0.
  auto tree = parse_descriptor_tree(blob);
  ASSERT_TRUE(tree.ok()) << wire_error_debug(tree.error());
  EXPECT_EQ(tree->bNumInterfaces, 0);
}

// The device descriptor line and the configuration line of a testdata file, joined.
std::vector<std::uint8_t> read_gip_set(const std::string& name) {
  // hex skips line feeds, so the two lines of the file come back as one contiguous blob.
  const std::string text = test::read_file(std::string(TARVELLON_TESTDATA_DIR) + "/gip/" + name);
  return hex(text);
}

TEST(DescriptorTree, RealControllers) {
  struct Case {
    const char* file;
    DescriptorTree want;
    // Each expected size is the 18-byte device descriptor plus the file's wTotalLength, so the
    // files hold nothing beyond the declared end.
    std::size_t size;
  } cases[] = {
      {"045e_02ea.hex", {0x045E, 0x02EA, 0x0408, 0xFF, 0x47, 0xD0, 1, 1, 3}, 18 + 0x60},
      {"045e_0b12.hex", {0x045E, 0x0B12, 0x0501, 0xFF, 0x47, 0xD0, 1, 1, 3}, 18 + 0x77},
      {"045e_02d1.hex", {0x045E, 0x02D1, 0x0203, 0xFF, 0x47, 0xD0, 1, 1, 3}, 18 + 0x60},
  };
  for (const auto& c : cases) {
    const auto blob = read_gip_set(c.file);
    ASSERT_EQ(blob.size(), c.size) << c.file;
    auto tree = parse_descriptor_tree(blob);
    ASSERT_TRUE(tree.ok()) << c.file << ": " << wire_error_debug(tree.error());
    EXPECT_EQ(*tree, c.want) << c.file;

    // The exported record carries the identifiers big-endian.
    auto record = encode_device_record(exported_device(*tree));
    ASSERT_TRUE(record.ok());
    // The record holds path (256 bytes), busid (32) and three 4-byte words, which puts idVendor at
    // 300–301, idProduct at 302–303 and bNumInterfaces at 311.
    EXPECT_EQ((*record)[300], c.want.idVendor >> 8);
    EXPECT_EQ((*record)[301], c.want.idVendor & 0xFF);
    EXPECT_EQ((*record)[302], c.want.idProduct >> 8);
    EXPECT_EQ((*record)[303], c.want.idProduct & 0xFF);
    EXPECT_EQ((*record)[311], 3);

    // Any clipping of the set is refused.
    for (std::size_t cut : {std::size_t{17}, std::size_t{26}, c.size - 1}) {
      // The cuts fall inside the device descriptor (17), inside the configuration header (26) and
      // inside the last descriptor (size - 1).
      auto clipped = std::vector<std::uint8_t>(blob.begin(), blob.begin() + static_cast<long>(cut));
      EXPECT_FALSE(parse_descriptor_tree(clipped).ok()) << c.file << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace tarvellon::protocol
