/*
 * Tests the 48-byte USB/IP header codec. encode_usbip_header writes the common command, seqnum,
 * devid, direction and ep words, then one of four bodies: CmdSubmit, CmdUnlink, RetSubmit or
 * RetUnlink. decode_usbip_command and decode_usbip_reply read headers back, and each accepts only
 * its own side's command codes. The kLayouts table fixes every field offset in big-endian byte
 * order. Further tests cover ignored padding, refused command and direction values, the
 * make_ret_submit and make_ret_unlink builders, and writing a header into an existing buffer.
 */
#include "protocol/usbip_header.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hex.hpp"

namespace tarvellon::protocol {
namespace {

using test::hex;
using test::to_hex;

// Each entry has a leading blank, which hex skips, so the result can be appended to any hex
// string.
std::string zeros(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " 00";
  return out;
}

// The caller must supply at least 48 bytes, which is why every test asserts the size or builds
// exactly 48.
std::span<const std::uint8_t, 48> as48(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, 48>(v.data(), 48);
}

UsbipHeader header(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                   std::uint32_t ep, decltype(UsbipHeader::body) body) {
  UsbipHeader h;
  h.seqnum = seqnum;
  h.devid = devid;
  h.direction = direction;
  h.ep = ep;
  h.body = body;
  return h;
}

struct LayoutCase {
  const char* name;
  UsbipHeader header;
  std::string bytes;
  bool from_driver;  // a command (server decodes it) or a reply (client decodes it)
};

// Common words sit at 0, 4, 8, 12 and 16. A CmdSubmit writes its five values at 20, 24, 28, 32 and
// 36, then the 8 setup bytes at 40.
const LayoutCase kLayouts[] = {
    {"CMD_SUBMIT control IN",
     header(0x11223344, 0x00010002, 1, 0,
            CmdSubmit{0x200, 64, 0, -1, 4, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}}),
     "00 00 00 01  11 22 33 44  00 01 00 02  00 00 00 01  00 00 00 00"
     "  00 00 02 00  00 00 00 40  00 00 00 00  ff ff ff ff  00 00 00 04"
     "  80 06 00 01 00 00 12 00",
     true},
    {"CMD_SUBMIT interrupt OUT, negative length",
     header(7, 0, 0, 2, CmdSubmit{0, -1, 0x7FFFFFFF, 0, 8, {}}),
     "00 00 00 01  00 00 00 07  00 00 00 00  00 00 00 00  00 00 00 02"
     "  00 00 00 00  ff ff ff ff  7f ff ff ff  00 00 00 00  00 00 00 08" +
         zeros(8),
     true},
    {"CMD_UNLINK", header(9, 0x00010002, 0, 0, CmdUnlink{7}),
     "00 00 00 02  00 00 00 09  00 01 00 02  00 00 00 00  00 00 00 00  00 00 00 07" + zeros(24),
     true},
    {"RET_SUBMIT stalled", header(5, 0, 0, 0, RetSubmit{-32, 0, 0, -1, 0}),
     "00 00 00 03  00 00 00 05" + zeros(12) +
         "  ff ff ff e0  00 00 00 00  00 00 00 00  ff ff ff ff  00 00 00 00" + zeros(8),
     false},
    {"RET_SUBMIT with every field set", header(0xF0000001, 3, 1, 0x81, RetSubmit{1, 2, 3, 4, 5}),
     "00 00 00 03  f0 00 00 01  00 00 00 03  00 00 00 01  00 00 00 81"
     "  00 00 00 01  00 00 00 02  00 00 00 03  00 00 00 04  00 00 00 05" +
         zeros(8),
     false},
    {"RET_UNLINK", header(9, 0, 0, 0, RetUnlink{-104}),
     "00 00 00 04  00 00 00 09" + zeros(12) + "  ff ff ff 98" + zeros(24), false},
};

TEST(UsbipHeader, LayoutOfEveryCommand) {
  for (const auto& c : kLayouts) {
    const auto bytes = hex(c.bytes);
    ASSERT_EQ(bytes.size(), 48u) << c.name;
    EXPECT_EQ(to_hex(encode_usbip_header(c.header)), to_hex(bytes)) << c.name;
    auto decoded =
        c.from_driver ? decode_usbip_command(as48(bytes)) : decode_usbip_reply(as48(bytes));
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << wire_error_debug(decoded.error());
    EXPECT_EQ(*decoded, c.header) << c.name;
  }
}

TEST(UsbipHeader, PaddingIsIgnoredWhenDecoding) {
  // A CMD_UNLINK and a RET_SUBMIT whose padding holds junk decode like their clean forms.
  auto unlink = hex("00 00 00 02  00 00 00 09" + zeros(12) + "  00 00 00 07" + std::string(" aa") +
                    zeros(22) + " 55");
  auto decoded = decode_usbip_command(as48(unlink));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, header(9, 0, 0, 0, CmdUnlink{7}));

  // Bytes 40–47 are setup bytes only for a submit command. In a reply they are padding, so the
  // decode gives an all-zero RetSubmit.
  auto ret = hex("00 00 00 03  00 00 00 05" + zeros(32) + " 01 02 03 04 05 06 07 08");
  auto reply = decode_usbip_reply(as48(ret));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, header(5, 0, 0, 0, RetSubmit{}));
}

// The command decoder accepts codes 1 and 2 only. The 0x01000001 case shows the code is read
// big-endian, and a submit's direction must be 0 or 1.
TEST(UsbipHeader, CommandDecoderRefusals) {
  struct Case {
    std::string bytes;
    std::optional<WireError> error;
  } cases[] = {
      {"00 00 00 03  00 00 00 01" + zeros(40), InvalidValue{"command", 3}},
      {"00 00 00 04  00 00 00 01" + zeros(40), InvalidValue{"command", 4}},
      {"00 00 00 00  00 00 00 01" + zeros(40), InvalidValue{"command", 0}},
      {"01 00 00 01  00 00 00 01" + zeros(40), InvalidValue{"command", 0x01000001}},
      {"00 00 00 01  00 00 00 01  00 00 00 00  00 00 00 02" + zeros(32),
       InvalidValue{"direction", 2}},
      {"00 00 00 01  00 00 00 01  00 00 00 00  ff ff ff ff" + zeros(32),
       InvalidValue{"direction", 0xFFFFFFFF}},
      // An unlink's direction is not examined.
      {"00 00 00 02  00 00 00 01  00 00 00 00  00 00 00 05" + zeros(32), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    auto decoded = decode_usbip_command(as48(bytes));
    ASSERT_EQ(decoded.ok(), !c.error) << c.bytes;
    if (c.error) {
      EXPECT_EQ(decoded.error(), *c.error) << c.bytes;
    }
  }
}

TEST(UsbipHeader, ReplyDecoderRefusesCommands) {
  for (std::uint32_t command : {0u, 1u, 2u, 5u}) {
    // "0" + digit completes the 4-byte code, so each header carries the command in its last byte.
    const auto bytes = hex("00 00 00 0" + std::to_string(command) + zeros(44));
    auto decoded = decode_usbip_reply(as48(bytes));
    ASSERT_FALSE(decoded.ok()) << command;
    EXPECT_EQ(decoded.error(), WireError(InvalidValue{"command", command}));
  }
}

// make_ret_submit takes a seqnum, status and length. The length 20 appears as 0x14 at offset 24,
// and both outputs hold ff ff ff ff at offset 32.
TEST(UsbipHeader, RepliesTheServerWrites) {
  struct Case {
    UsbipHeader header;
    std::string bytes;
  } cases[] = {
      {make_ret_submit(5, 0, 20),
       "00 00 00 03  00 00 00 05" + zeros(12) +
           "  00 00 00 00  00 00 00 14  00 00 00 00  ff ff ff ff  00 00 00 00" + zeros(8)},
      // A negative status never reports a length.
      {make_ret_submit(6, -32, 13),
       "00 00 00 03  00 00 00 06" + zeros(12) +
           "  ff ff ff e0  00 00 00 00  00 00 00 00  ff ff ff ff  00 00 00 00" + zeros(8)},
      {make_ret_unlink(9), "00 00 00 04  00 00 00 09" + zeros(40)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_usbip_header(c.header)), to_hex(hex(c.bytes)));
  }
}

TEST(UsbipHeader, WriteInPlaceClearsWhatWasThere) {
  std::vector<std::uint8_t> buffer(48 + 4, 0xAA);
  // Only the first 48 bytes are written, including zeros over the old 0xAA padding. The 4 bytes
  // after the span keep their value.
  write_usbip_header(make_ret_unlink(9), std::span<std::uint8_t, 48>(buffer.data(), 48));
  EXPECT_EQ(to_hex(buffer), to_hex(hex("00 00 00 04  00 00 00 09" + zeros(40) + " aa aa aa aa")));
}

}  // namespace
}  // namespace tarvellon::protocol
