/*
 * Checks the byte layout of the USB/IP device record and of the op messages built on it, against
 * expected bytes built by hand. pad_tree supplies a DescriptorTree, exported_device adds fixed
 * path, busid, bus, device and speed values, and the encode functions serialize the result; the
 * decode functions must give back an equal ExportedDevice. Further tests cover the 8-byte op
 * header, the version check, the client's requests, and how the 32-byte busid field is read
 * through utf8_lossy. Comparisons go through to_hex, so a mismatch shows as hex.
 */
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"

namespace tarvellon::protocol {
namespace {

using test::hex;
using test::to_hex;

// The tree of the 045e:02ea pad (model 1708).
DescriptorTree pad_tree() {
  DescriptorTree t;
  t.idVendor = 0x045E;
  t.idProduct = 0x02EA;
  t.bcdDevice = 0x0408;
  t.bDeviceClass = 0xFF;
  t.bDeviceSubClass = 0x47;
  t.bDeviceProtocol = 0xD0;
  t.bNumConfigurations = 1;
  t.bConfigurationValue = 1;
  t.bNumInterfaces = 3;
  return t;
}

// Text bytes followed by zeros up to the field size.
std::vector<std::uint8_t> padded(std::string_view text, std::size_t size) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.resize(size, 0);
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 256 + 32 + 24 = 312 bytes, with every number big-endian: busnum 1, devnum 2 and speed 2 as
// 4-byte words, then the vendor, product, device release, class triple, and three single-byte
// counts ending with bNumInterfaces 3.
const std::vector<std::uint8_t> kPadRecord = concat(
    {padded("/sys/devices/platform/vhci_hcd.0/usb1/1-1", 256), padded("1-1", 32),
     hex("00 00 00 01  00 00 00 02  00 00 00 02  04 5e  02 ea  04 08  ff 47 d0  01  01  03")});

TEST(ExportedDevice, FixedValuesAndTreeValues) {
  const ExportedDevice d = exported_device(pad_tree());
  EXPECT_EQ(d.path, "/sys/devices/platform/vhci_hcd.0/usb1/1-1");
  EXPECT_EQ(d.busid, "1-1");
  EXPECT_EQ(d.busnum, 1u);
  EXPECT_EQ(d.devnum, 2u);
  EXPECT_EQ(d.speed, 2u);
  EXPECT_EQ(d.idVendor, 0x045E);
  EXPECT_EQ(d.idProduct, 0x02EA);
  EXPECT_EQ(d.bcdDevice, 0x0408);
  EXPECT_EQ(d.bConfigurationValue, 1);
  EXPECT_EQ(d.bNumConfigurations, 1);
  EXPECT_EQ(d.bNumInterfaces, 3);
}

TEST(ImportReply, ExactBytes) {
  auto reply = encode_import_reply(exported_device(pad_tree()));
  ASSERT_TRUE(reply.ok()) << wire_error_debug(reply.error());
  // The 8-byte header carries version 0x0111, reply code 0x0003 and status 0, followed by the
  // 312-byte record, for 320 bytes.
  const auto want = concat({hex("01 11 00 03 00 00 00 00"), kPadRecord});
  ASSERT_EQ(want.size(), 320u);
  EXPECT_EQ(to_hex(*reply), to_hex(want));
}

TEST(DevlistReply, OneRecordThenZeroedInterfaceEntries) {
  struct Case {
    std::uint8_t interfaces;
    std::size_t size;
  } cases[] = {{0, 8 + 4 + 312}, {3, 8 + 4 + 312 + 12}};
  for (const auto& c : cases) {
    DescriptorTree tree = pad_tree();
    tree.bNumInterfaces = c.interfaces;
    const std::vector<ExportedDevice> devices{exported_device(tree)};
    auto reply = encode_devlist_reply(devices);
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->size(), c.size);
    std::vector<std::uint8_t> record = kPadRecord;
    // Byte 311 of the record is bNumInterfaces, so it must follow the edited tree.
    record[311] = c.interfaces;
    const auto want = concat({hex("01 11 00 05 00 00 00 00  00 00 00 01"), record,
                              std::vector<std::uint8_t>(4u * c.interfaces, 0)});
    EXPECT_EQ(to_hex(*reply), to_hex(want)) << int{c.interfaces};
  }
}

TEST(DevlistReply, StopsAtTheFirstDeviceThatDoesNotFit) {
  ExportedDevice good = exported_device(pad_tree());
  ExportedDevice long_busid = good;
  long_busid.busid = std::string(40, 'b');
  ExportedDevice long_path = good;
  long_path.path = std::string(300, 'p');
  const std::vector<ExportedDevice> devices{good, long_busid, long_path};
  auto reply = encode_devlist_reply(devices);
  ASSERT_FALSE(reply.ok());
  // Encoding stops at the first device that fails. The 40-byte busid is reported, and the
  // oversized path after it is never reached.
  EXPECT_EQ(reply.error(), WireError(StringTooLong{"busid", 32, 40}));
}

TEST(DeviceRecord, TextFieldsNeedRoomForTheTerminator) {
  struct Case {
    std::size_t path_len;
    std::size_t busid_len;
    std::optional<WireError> error;
  } cases[] = {
      {255, 31, std::nullopt},
      {256, 3, StringTooLong{"path", 256, 256}},
      {300, 3, StringTooLong{"path", 256, 300}},
      {41, 32, StringTooLong{"busid", 32, 32}},
      // The path is written first, so it is the one reported.
      {256, 32, StringTooLong{"path", 256, 256}},
  };
  for (const auto& c : cases) {
    ExportedDevice d = exported_device(pad_tree());
    d.path = std::string(c.path_len, 'p');
    d.busid = std::string(c.busid_len, 'b');
    auto record = encode_device_record(d);
    auto reply = encode_import_reply(d);
    ASSERT_EQ(record.ok(), !c.error) << c.path_len << "/" << c.busid_len;
    ASSERT_EQ(reply.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(record.error(), *c.error);
      EXPECT_EQ(reply.error(), *c.error);
      continue;
    }
    // The longest accepted texts end in exactly one zero byte.
    EXPECT_EQ((*record)[254], 'p');
    EXPECT_EQ((*record)[255], 0);
    EXPECT_EQ((*record)[286], 'b');
    EXPECT_EQ((*record)[287], 0);
    EXPECT_EQ(decode_device_record(*record), d);
  }
}

TEST(DeviceRecord, DecodesWhatTheClientReads) {
  // kPadRecord is exactly 312 bytes, so it fills the array that decode_device_record takes.
  std::array<std::uint8_t, DEVICE_RECORD_SIZE> record{};
  std::copy(kPadRecord.begin(), kPadRecord.end(), record.begin());
  EXPECT_EQ(decode_device_record(record), exported_device(pad_tree()));
}

TEST(OpHeader, EncodeAndDecode) {
  struct Case {
    OpHeader header;
    const char* bytes;
  } cases[] = {
      {{0x0111, OP_REQ_DEVLIST, 0}, "01 11 80 05 00 00 00 00"},
      {{0x0111, OP_REQ_IMPORT, 0}, "01 11 80 03 00 00 00 00"},
      {{0x0111, OP_REP_IMPORT, 4}, "01 11 00 03 00 00 00 04"},
      {{0x0106, 0x8002, 0xDEADBEEF}, "01 06 80 02 de ad be ef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_op_header(c.header)), c.bytes);
    const auto bytes = hex(c.bytes);
    EXPECT_EQ(decode_op_header(std::span<const std::uint8_t, 8>(bytes.data(), 8)), c.header);
  }
  EXPECT_EQ(to_hex(IMPORT_REFUSAL), "01 11 00 03 00 00 00 04");
}

TEST(OpHeader, RequestVersionMustBe0111) {
  struct Case {
    std::uint16_t version;
    bool ok;
  } cases[] = {{0x0111, true}, {0x0106, false}, {0x1101, false}, {0x0000, false}};
  for (const auto& c : cases) {
    auto checked = request_version_check(OpHeader{c.version, OP_REQ_DEVLIST, 0});
    ASSERT_EQ(checked.ok(), c.ok) << c.version;
    if (!c.ok) {
      EXPECT_EQ(checked.error(), WireError(InvalidValue{"version", c.version}));
    }
  }
}

TEST(ClientRequests, ExactBytes) {
  EXPECT_EQ(to_hex(encode_devlist_request()), "01 11 80 05 00 00 00 00");
  auto import = encode_import_request("1-1");
  ASSERT_TRUE(import.ok());
  EXPECT_EQ(to_hex(*import), to_hex(concat({hex("01 11 80 03 00 00 00 00"), padded("1-1", 32)})));
  // 32 characters leave no room for the terminator in the 32-byte busid field.
  auto too_long = encode_import_request(std::string(32, '1'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), WireError(StringTooLong{"busid", 32, 32}));
}

TEST(BusidField, CutAtTheFirstZeroAndReadAsLossyUtf8) {
  struct Case {
    std::vector<std::uint8_t> field;
    std::string want;
  } cases[] = {
      {padded("1-1", 32), "1-1"},
      {concat({hex("31 2d 31 78"), std::vector<std::uint8_t>(28, 0)}), "1-1x"},
      // Bytes after the first zero do not count.
      {concat({hex("31 2d 31 00 32"), std::vector<std::uint8_t>(27, 0)}), "1-1"},
      {std::vector<std::uint8_t>(32, '7'), std::string(32, '7')},
      {concat({hex("31 ff 31"), std::vector<std::uint8_t>(29, 0)}),
       "1\xEF\xBF\xBD"
       "1"},
      {std::vector<std::uint8_t>(32, 0), ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.field.size(), 32u);
    EXPECT_EQ(decode_busid_field(std::span<const std::uint8_t, 32>(c.field.data(), 32)), c.want)
        << to_hex(c.field);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  // r is U+FFFD in UTF-8. Each case shows how many replacements a given broken sequence yields.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* bytes;
    std::string want;
  } cases[] = {
      {"31 2d 31", "1-1"},
      {"c3 a9", "\xC3\xA9"},
      {"f0 9f 98 80", "\xF0\x9F\x98\x80"},
      {"c3", r},                       // cut short at the end
      {"f0 9f 98", r},                 // a valid prefix of a 4-byte sequence: one replacement
      {"e2 82 41", r + "A"},           // broken in the middle: the next byte starts afresh
      {"e0 80 80", r + r + r},         // overlong
      {"ed a0 80", r + r + r},         // surrogate
      {"f4 90 80 80", r + r + r + r},  // above U+10FFFF
      {"c0 af", r + r},
      {"80 41", r + "A"},
      {"ff fe", r + r},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    EXPECT_EQ(utf8_lossy(bytes), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace tarvellon::protocol
