/*
 * Checks the fixed-size device, server and descriptor-dump records: encode then compress_block
 * round trips, the exact decompressed length each parser demands, and the byte offsets of their
 * fields. Global operator new is replaced so one test can record the largest single allocation.
 * That shows that decompressing an oversized block never allocates past the record's bound.
 * Further cases cover 64-byte text fields with lossy UTF-8 and the checks of action requests built
 * by the wire helpers.
 */
#include "device/records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/utf8.hpp"
#include "usbip-protocol/wire/hex.hpp"
#include "wire/messages.hpp"

// Records the largest single allocation while a test asks for it, to show that decompression is
// sized by the record's bound and not by what the compressed block would expand to.
namespace {
// g_track gates recording, so only allocations made while a LargestAllocation is alive are
// counted.
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Kept out of line: GCC otherwise pairs the inlined malloc and free and warns of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
  // The compare_exchange loop raises g_largest to the largest size seen. On failure it reloads
  // seen and stops once the stored value is at least size.
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, so size 0 asks for one byte rather than throwing bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Frees with std::free because the replaced new allocates with malloc.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form ignores the size and frees the same way.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tarvellon::device {
namespace {

using test::hex;

// Resets the maximum and starts tracking on construction, then stops on destruction. Allocations
// made before construction are not counted.
class LargestAllocation {
 public:
  LargestAllocation() {
    g_largest = 0;
    g_track = true;
  }
  ~LargestAllocation() { g_track = false; }
  std::size_t bytes() const { return g_largest.load(); }
};

// Every field holds a non-default value, so a field that encoding or parsing drops breaks the
// round trip.
DeviceRecord sample_device() {
  DeviceRecord r;
  r.vendor_id = 0x045E;
  r.product_id = 0x0B12;
  r.meta = "Xbox Wireless Controller";
  r.name = "Mando de Ana";
  r.token = 0x00C0FFEE;
  r.in_use = true;
  r.unused_bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  r.unused_u32_a = 0x11223344;
  r.unused_text_a = "serie";
  r.unused_u32_b = 77;
  r.unused_byte = 5;
  r.unused_text_b = "t259";
  r.unused_text_c = "t339";
  r.unused_text_d = "t467";
  return r;
}

TEST(DeviceRecord, ParsesWhatTheEncoderWrites) {
  auto record = sample_device();
  EXPECT_EQ(parse_device_record(device_record_frame_body(record)), record);

  // Little-endian layout: vendor id 0x045E is 5E 04 at 33–34, meta starts at 37 and name at 101
  // (64 bytes each), the token's low byte 0xEE is at 165, and the state byte is at 169.
  auto raw = encode_device_record(record);
  EXPECT_EQ(raw[33], 0x5E);
  EXPECT_EQ(raw[34], 0x04);
  EXPECT_EQ(raw[37], 'X');
  EXPECT_EQ(raw[101], 'M');
  EXPECT_EQ(raw[165], 0xEE);
  EXPECT_EQ(raw[169], 3);

  struct Case {
    std::uint8_t state;
    bool in_use;
    bool state_zero;
  } states[] = {{3, true, false}, {0, false, true}, {1, false, false}, {2, false, false}};
  // State 3 means in_use and 0 means state_zero; 1 and 2 set neither flag.
  for (const auto& s : states) {
    raw[169] = s.state;
    auto parsed = parse_device_record(compress_block(raw));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->in_use, s.in_use) << int(s.state);
    EXPECT_EQ(parsed->state_zero, s.state_zero) << int(s.state);
  }
}

TEST(DeviceRecord, NeedsExactly572DecompressedBytes) {
  auto raw = encode_device_record(sample_device());
  Bytes short_raw(raw.begin(), raw.end() - 1);
  Bytes long_raw(raw.begin(), raw.end());
  long_raw.push_back(0);
  // Cutting two bytes off the compressed block tests an incomplete stream, as distinct from a
  // wrong decompressed length.
  Bytes truncated = compress_block(raw);
  truncated.resize(truncated.size() - 2);
  struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"571 bytes", compress_block(short_raw)},
      {"573 bytes", compress_block(long_raw)},
      {"empty body", {}},
      {"malformed block", hex("F0 FF FF FF")},
      {"truncated block", truncated},
  };
  // The decompressed body must be exactly 572 bytes. One byte fewer or more, an empty body, or a
  // bad or cut block all give no record.
  for (const auto& c : cases) EXPECT_FALSE(parse_device_record(c.body)) << c.name;
}

TEST(DeviceRecord, BlockThatExpandsPastTheBoundIsRefusedWithinTheBound) {
  // 16 MiB of zeros compress to about 64 KiB; the parsers must not size anything by it.
  const Bytes huge = compress_block(Bytes(16u << 20, 0));
  // One byte over the dump bound, so even the largest allowed parser must refuse it.
  const Bytes mid = compress_block(Bytes(DESCRIPTOR_DUMP_LEN + 1, 0x41));
  LargestAllocation largest;
  EXPECT_FALSE(parse_device_record(huge));
  EXPECT_FALSE(parse_server_record(huge));
  EXPECT_FALSE(parse_server_record_frame(huge));
  EXPECT_FALSE(decompress_descriptor_dump(huge));
  EXPECT_FALSE(decompress_descriptor_dump(mid));
  // The largest allocation stays within DESCRIPTOR_DUMP_LEN even for 16 MiB of input. It is also
  // at least DEVICE_RECORD_LEN, which shows that the tracking did record a parser's own buffer.
  EXPECT_LE(largest.bytes(), std::size_t{DESCRIPTOR_DUMP_LEN});
  EXPECT_GE(largest.bytes(), std::size_t{DEVICE_RECORD_LEN});
}

TEST(DeviceRecord, TextFields) {
  auto record = sample_device();
  // 64 characters fill the field with no zero byte and must still read back whole; an empty name
  // must stay empty.
  record.meta = std::string(64, 'm');  // fills the field: no terminating zero
  record.name = "";
  auto parsed = parse_device_record(device_record_frame_body(record));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->meta, std::string(64, 'm'));
  EXPECT_EQ(parsed->name, "");

  auto raw = encode_device_record(sample_device());
  // Clears the name field, then writes 41 FF 42; the invalid byte is replaced by U+FFFD between
  // "A" and "B".
  std::fill(raw.begin() + 101, raw.begin() + 165, 0);
  raw[101] = 0x41;
  raw[102] = 0xFF;
  raw[103] = 0x42;
  parsed = parse_device_record(compress_block(raw));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name,
            "A\xEF\xBF\xBD"
            "B");
}

// Reads up to the first zero byte but never past 64 bytes, so 100 bytes give 64. Invalid bytes are
// replaced and an empty field gives "".
TEST(FixedStr, ReadsAtMost64BytesBeforeTheFirstZero) {
  struct Case {
    Bytes field;
    std::string want;
  } cases[] = {
      {Bytes(64, 'x'), std::string(64, 'x')},
      {Bytes(100, 'x'), std::string(64, 'x')},
      {hex("00 41 42"), ""},
      {hex("41 FF 42 00 43"),
       "A\xEF\xBF\xBD"
       "B"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fixed_str(c.field), c.want);
}

TEST(Utf8, LossyReplacesEachMaximalBadSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* bytes;
    std::string want;
    bool valid;
  } cases[] = {
      {"C3A9 E282AC F09F9880", "é€😀", true},
      {"C080", R + R, false},               // overlong lead
      {"E080 41", R + R + "A", false},      // E0 needs A0..BF next
      {"E282 41", R + "A", false},          // truncated three-byte character
      {"EDA080", R + R + R, false},         // surrogate
      {"F490 8080", R + R + R + R, false},  // past U+10FFFF
      {"F09F98", R, false},                 // truncated at the end
      {"80", R, false},
      {"F5", R, false},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    EXPECT_EQ(utf8_lossy(bytes), c.want) << c.bytes;
    EXPECT_EQ(is_valid_utf8(bytes), c.valid) << c.bytes;
  }
}

TEST(ServerRecord, FrameBodyDecodesThroughTwoDecompressions) {
  ServerRecord record{"Pixel de Ana", "v2", "texto largo"};
  EXPECT_EQ(parse_server_record_frame(server_record_frame_body(record)), record);
  EXPECT_EQ(parse_server_record(compress_block(encode_server_record(record))), record);

  // Fields filled to their full sizes of 128, 32 and 512 bytes must survive the round trip.
  ServerRecord full{std::string(128, 'n'), std::string(32, 'v'), std::string(512, 't')};
  EXPECT_EQ(parse_server_record_frame(server_record_frame_body(full)), full);

  auto raw = encode_server_record(record);
  // Name starts at 34 and version at 162 (34 + 128); text starts at 221.
  EXPECT_EQ(raw[34], 'P');
  EXPECT_EQ(raw[162], 'v');
  EXPECT_EQ(raw[221], 't');
  // An encoding one byte short is refused, as is a frame body that is not a valid block.
  EXPECT_FALSE(parse_server_record(compress_block(Bytes(raw.begin(), raw.end() - 1))));
  EXPECT_FALSE(parse_server_record_frame(hex("FF")));
}

TEST(DescriptorDump, HeadThenDescriptors) {
  const Bytes descriptors = hex("12 01 0002 FF 47 D0 40 5E04 120B 0000 010203 01");
  // The dump is DUMP_HEAD_LEN zero bytes followed by the descriptors unchanged.
  auto dump = decompress_descriptor_dump(descriptor_dump_frame_body(descriptors));
  ASSERT_TRUE(dump);
  ASSERT_EQ(dump->size(), DUMP_HEAD_LEN + descriptors.size());
  EXPECT_EQ(Bytes(dump->begin(), dump->begin() + DUMP_HEAD_LEN), Bytes(DUMP_HEAD_LEN, 0));
  EXPECT_EQ(Bytes(dump->begin() + DUMP_HEAD_LEN, dump->end()), descriptors);

  // Exactly DESCRIPTOR_DUMP_LEN bytes are accepted, while one more is refused above.
  EXPECT_TRUE(decompress_descriptor_dump(compress_block(Bytes(DESCRIPTOR_DUMP_LEN, 7))));
}

TEST(ActionRequest, Parsing) {
  auto with_byte = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // 512 bytes of text give a 551-byte body, so the part before the text is 39 bytes.
  const auto ok512 = wire::build_action_request(0xAB, 9, std::string(512, 'x'));
  ASSERT_EQ(ok512.size(), 551u);
  struct Case {
    const char* name;
    Bytes body;
    bool parsed;
  } cases[] = {
      {"n = 512, 551 bytes", ok512, true},
      {"n = 513", wire::build_action_request(0, 9, std::string(513, 'x')), false},
      {"text holding 0xFF", with_byte(wire::build_action_request(0, 9, "abc"), 40, 0xFF), false},
      {"kind not 0x47", with_byte(wire::build_action_request(0, 9, "abc"), 0, 0x48), false},
      {"fewer bytes than n", Bytes(ok512.begin(), ok512.end() - 1), false},
      {"38 bytes", Bytes(ok512.begin(), ok512.begin() + 38), false},
      {"empty text", wire::build_action_request(0, 9, ""), true},
      {"UTF-8 text", wire::build_action_request(0, 9, "vibration.motor=rt;ñ"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_action_request(c.body).has_value(), c.parsed) << c.name;

  auto request = parse_action_request(wire::build_action_request(0xAB, 7, "sticks.reset"));
  ASSERT_TRUE(request);
  // The two numbers passed to build_action_request come back in the same order in ActionRequest.
  EXPECT_EQ(*request, (ActionRequest{0xAB, 7, "sticks.reset"}));
  EXPECT_EQ(parse_action_request(ok512)->text, std::string(512, 'x'));
}

}  // namespace
}  // namespace tarvellon::device
