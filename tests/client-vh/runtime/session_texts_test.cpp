/*
 * Checks the exact text of the session helpers: hex tokens, the JSON meta event, the
 * offered-device line and attach results. It also checks that a descriptor blob is cut out of a
 * dump, and that descriptor tree errors gain a context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/descriptor_tree.hpp"
#include "runtime/attached_device.hpp"
#include "runtime/session.hpp"

namespace tarvellon {
namespace {

// Every record carries the ids 00ab:0cd0. Only offered_text reads them here, because meta_json
// takes its ids as separate arguments (the first case prints 3285:0689).
device::DeviceRecord record(std::string meta, std::string name) {
  device::DeviceRecord r;
  r.vendor_id = 0x00ab;
  r.product_id = 0x0cd0;
  r.meta = std::move(meta);
  r.name = std::move(name);
  return r;
}

// The hex is lowercase and unpadded, so 0 gives 0x0.
TEST(SessionTexts, TokensInHexWithoutLeadingZeros) {
  EXPECT_EQ(hex_token(0x1001), "0x1001");
  EXPECT_EQ(hex_token(0xABCDEF), "0xabcdef");
  EXPECT_EQ(hex_token(0), "0x0");
  EXPECT_EQ(hex_token(0xFFFFFFFF), "0xffffffff");
}

TEST(SessionTexts, MetaEventNamesTheControllerAndTheServer) {
  // Quotes in the name are escaped in the JSON. The ids follow the vendor text as four-digit hex,
  // and a server name wins over the address.
  EXPECT_EQ(meta_json(record("Microsoft", "Pad \"X\""), 0x3285, 0x0689, "Mi móvil", "h:1"),
            R"({"name":"Pad \"X\"","meta":"Microsoft · 3285:0689","server":"Mi móvil"})");
  // No name: "Mando"; no server record: the address.
  EXPECT_EQ(meta_json(record("", ""), 0x00ab, 0x0cd0, "", "127.0.0.1:7575"),
            R"({"name":"Mando","meta":" · 00ab:0cd0","server":"127.0.0.1:7575"})");
}

TEST(SessionTexts, OfferedTextAndAttachmentResults) {
  EXPECT_EQ(offered_text(record("Sony", "Pad")), "Sony Pad (00ab:0cd0)");
  EXPECT_EQ(attach_result_debug(AttachEnd::Driver), "Ok(Driver)");
  EXPECT_EQ(attach_result_debug(AttachEnd::Server), "Ok(Server)");
  EXPECT_EQ(attach_result_debug(AttachEnd::Switch), "Ok(Switch)");
  EXPECT_EQ(attach_result_debug(Error("early eof")), "Err(early eof)");
}

// The dump's first 38 bytes are a head that is dropped. The blob is the 18 device bytes plus the
// configuration up to its own stated length, so 18 + 18 = 36 and the two trailing bytes are cut.
TEST(SessionTexts, DescriptorBlobSkipsTheDumpHeadAndClipsTheConfiguration) {
  std::vector<std::uint8_t> dump(38, 0xEE);
  const std::vector<std::uint8_t> device = {18,   1,    0,    2,    0xff, 0x47, 0xd0, 64, 0x5e,
                                            0x04, 0xea, 0x02, 0x01, 0x01, 1,    2,    3,  1};
  const std::vector<std::uint8_t> config = {9, 2, 18, 0, 1, 1,    0,    0x80, 0xfa,
                                            9, 4, 0,  0, 2, 0xff, 0x47, 0xd0, 0};
  dump.insert(dump.end(), device.begin(), device.end());
  dump.insert(dump.end(), config.begin(), config.end());
  dump.insert(dump.end(), {0xde, 0xad});  // past wTotalLength: clipped
  auto blob = descriptor_blob(dump);
  ASSERT_TRUE(blob.has_value());
  ASSERT_EQ(blob->size(), 36u);
  auto tree = protocol::parse_descriptor_tree(*blob);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->idVendor, 0x045e);
  EXPECT_EQ(tree->bNumInterfaces, 1);

  // A 37-byte dump cannot hold the head and gives no blob. A 38-byte dump, head only, still gives
  // one.
  EXPECT_FALSE(descriptor_blob(std::vector<std::uint8_t>(37, 0)).has_value());
  EXPECT_TRUE(descriptor_blob(std::vector<std::uint8_t>(38, 0)).has_value());
}

TEST(SessionTexts, DescriptorErrorsCarryTheirContext) {
  const std::vector<std::uint8_t> short_blob(17, 0);
  auto tree = protocol::parse_descriptor_tree(short_blob);
  ASSERT_FALSE(tree.ok());
  // The context goes to the front of the error chain, and text() joins it to the wire error text
  // with ": ".
  const Error e = descriptor_tree_context(tree.error());
  EXPECT_EQ(e.chain().front(), "árbol de descriptores");
  EXPECT_EQ(e.text(), "árbol de descriptores: " + protocol::wire_error_text(tree.error()));
}

}  // namespace
}  // namespace tarvellon
