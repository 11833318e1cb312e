/*
 * Checks that every wire message builder produces exactly the bytes written out by hand in hex,
 * and that each decoder returns what its builder wrote. It also checks that every decoder rejects
 * a truncated body or a body of the wrong kind. Further cases fix the completion rules for
 * transfer data and results, the login layout with names cut on UTF-8 character boundaries, and
 * the 512-byte limit on action text. They also cover SeqCounter wrapping past zero, clipping of
 * descriptor dumps and message_kind. Expected bodies are written as hex text and compared through
 * to_hex, so a mismatch prints both bodies in full.
 */
#include "wire/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "usbip-protocol/wire/hex.hpp"

namespace tarvellon::wire {
namespace {

using test::hex;
using test::to_hex;

// Header groups: kind | timeout_ms | zero | our_seq | zero | our_pointer | arg | payload_len.
TEST(MessageLayout, EveryKindEncodesToExactBytes) {
  // Starting the counter at 7 gives the IN control transfer seq 7 and the OUT one seq 8, as their
  // our_seq and pointer fields show. In the expectations, the timeout group 8813 is 5000
  // little-endian and the arg 0x0A0B0C0D appears as 0D0C0B0A.
  SeqCounter seq(7);
  auto control_in =
      build_control_transfer(seq, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, {}, 0x0A0B0C0D);
  // The payload length 0x0A is 8 setup bytes plus the 2 data bytes, while the IN control transfer
  // carries only its 8 setup bytes.
  auto control_out = build_control_transfer(seq, {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00},
                                            hex("0102"), 0x0A0B0C0D);
  // Starting at 0xFFFFFFFF, the OUT transfer takes the last value and the next take wraps to 1,
  // skipping 0.
  SeqCounter wrap(0xFFFFFFFF);
  // The OUT payload is 15 bytes (4+4+1+4+2, ending in the data). The IN payload below is 13 bytes
  // with no data, carries endpoint 1 as 0x81 with the USB direction bit set, and carries the
  // length 64 as 40000000.
  auto out_last = build_out_transfer(wrap, 2, hex("AABB"), 5);
  auto in_first = build_in_transfer(wrap, 1, 64, 5);
  // The ping's payload starts at offset 33. The pong cases show that bytes 33 to 36 are echoed
  // only when all four are present: a ping with no payload, or with only three payload bytes, gets
  // a zero echo.
  const auto ping_body = build_ping(hex("DEADBEEF"));

  // Every header is 33 bytes (1+2+2+4+8+8+4+4). Payload lengths in the cases are field sums: the
  // latency report is 2+2+4+4+4+4+8+4 = 32, with -5 written as an 8-byte value, and the action
  // reply is a 4-byte tag, a 2-byte length and the text.
  struct Case {
    const char* name;
    Bytes built;
    const char* want;
  } cases[] = {
      {"offer request", build_token_message(MSG_OFFER_REQUEST, 0),
       "09 0000 0000 00000000 0000000000000000 0000000000000000 00000000 00000000"},
      {"claim", build_token_message(MSG_CLAIM, 0x11223344),
       "23 0000 0000 00000000 0000000000000000 0000000000000000 44332211 00000000"},
      {"descriptor request", build_token_message(MSG_DESCRIPTOR_REQUEST, 0xA1B2C3D4),
       "19 0000 0000 00000000 0000000000000000 0000000000000000 D4C3B2A1 00000000"},
      {"greeting", build_greeting(),
       "40 0000 0000 00000000 0000000000000000 0000000000000000 00000000 06000000 | 0100 03000000"},
      {"pong echoes 33-36", build_pong(ping_body),
       "0F 0000 0000 00000000 0000000000000000 0000000000000000 00000000 04000000 | DEADBEEF"},
      {"pong of a 33-byte ping", build_pong(build_ping({})),
       "0F 0000 0000 00000000 0000000000000000 0000000000000000 00000000 04000000 | 00000000"},
      {"pong of a 36-byte ping", build_pong(build_ping(hex("AABBCC"))),
       "0F 0000 0000 00000000 0000000000000000 0000000000000000 00000000 04000000 | 00000000"},
      {"clock probe", build_clock_probe(0x0102030405060708),
       "43 0000 0000 00000000 0000000000000000 0000000000000000 00000000 08000000 | "
       "0807060504030201"},
      {"control transfer IN", control_in.body,
       "0D 8813 0000 07000000 0000000000000000 070000004B4C5254 0D0C0B0A 08000000 | "
       "8006000100001200"},
      {"control transfer OUT", control_out.body,
       "0D 8813 0000 08000000 0000000000000000 080000004B4C5254 0D0C0B0A 0A000000 | "
       "2109000200000200 0102"},
      {"OUT transfer, last number", out_last.body,
       "12 0000 0000 FFFFFFFF 0000000000000000 FFFFFFFF4B4C5254 05000000 0F000000 | "
       "02000000 02010000 00 02000000 AABB"},
      {"IN transfer after the wrap", in_first.body,
       "12 0000 0000 01000000 0000000000000000 010000004B4C5254 05000000 0D000000 | "
       "81000000 00010000 00 40000000"},
      {"vibration report", build_vibration_report({0x99, 7, -2, {0, 0, 0x32, 0x32}, 1, true}),
       "42 0000 0000 00000000 0000000000000000 0000000000000000 99000000 0F000000 | "
       "07000000 FEFFFFFF 00003232 00 01 01"},
      {"latency report", build_latency_report({1, 5000, 4, 30, 40, 40, 1234, -5, 77}),
       "45 0000 0000 00000000 0000000000000000 0000000000000000 01000000 20000000 | "
       "8813 0400 1E000000 28000000 28000000 D2040000 FBFFFFFFFFFFFFFF 4D000000"},
      {"action reply", build_action_reply(3, 7, "ok"),
       "48 0000 0000 00000000 0000000000000000 0000000000000000 03000000 08000000 | 07000000 0200 "
       "6F6B"},
      {"grant", build_grant(0x11223344),
       "07 0000 0000 00000000 0000000000000000 0000000000000000 44332211 00000000"},
      {"heartbeat", build_heartbeat(),
       "0B 0000 0000 00000000 0000000000000000 0000000000000000 00000000 00000000"},
      {"ping", ping_body,
       "0C 0000 0000 00000000 0000000000000000 0000000000000000 00000000 04000000 | DEADBEEF"},
      {"transfer data", build_transfer_data(pointer_for(5), 0, hex("AABBCC")),
       "0E 0000 0000 00000000 0000000000000000 050000004B4C5254 00000000 13000000 | "
       "0000000000000000 00000000 03000000 AABBCC"},
      {"transfer result", build_transfer_result(pointer_for(6), -32, {}),
       "13 0000 0000 00000000 0000000000000000 060000004B4C5254 00000000 04000000 | E0FFFFFF"},
      {"vibration request",
       build_vibration_request({2, 9, 0x03, {0, 0, 0x32, 0x32}, 200, 100, 1, 0}),
       "41 0000 0000 00000000 0000000000000000 0000000000000000 02000000 0F000000 | "
       "09000000 03 00003232 C800 6400 01 00"},
      {"clock reply", build_clock_reply({1, 2}),
       "44 0000 0000 00000000 0000000000000000 0000000000000000 00000000 10000000 | "
       "0100000000000000 0200000000000000"},
      {"transfer timing", build_transfer_timing({pointer_for(3), 0x1000}),
       "46 0000 0000 00000000 0000000000000000 0000000000000000 00000000 10000000 | "
       "030000004B4C5254 0010000000000000"},
      {"action request", build_action_request(0, 7, "a=b"),
       "47 0000 0000 00000000 0000000000000000 0000000000000000 00000000 09000000 | 07000000 0300 "
       "613D62"},
  };
  // Comparing hex strings rather than byte vectors makes a failure print the expected and actual
  // bodies, labelled with the case name.
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.built), to_hex(hex(c.want))) << c.name;

  // Each built transfer also returns the sequence number and pointer it used. The pointer keeps
  // the sequence in its low 32 bits, for example 7 gives 0x...00000007.
  EXPECT_EQ(control_in.our_seq, 7u);
  EXPECT_EQ(control_in.our_pointer, 0x54524C4B00000007u);
  EXPECT_EQ(out_last.our_seq, 0xFFFFFFFFu);
  EXPECT_EQ(in_first.our_seq, 1u);
  EXPECT_EQ(in_first.our_pointer, 0x54524C4B00000001u);
}

// Round trips through each builder and its decoder. The extreme values used, such as 65535,
// 0xFFFFFFFF and a large negative 64-bit number, would expose any field that gets narrowed on the
// way.
TEST(MessageLayout, DecodesWhatItEncodes) {
  EXPECT_EQ(decode_greeting(build_greeting()), (Greeting{EXT_VERSION, EXT_CAPABILITIES}));
  EXPECT_EQ(decode_pong(build_pong(build_ping(hex("01020304")))),
            (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(decode_clock_probe(build_clock_probe(99)), 99u);
  EXPECT_EQ(decode_action_reply(build_action_reply(3, 7, "estado")), (ActionReply{3, 7, "estado"}));
  const VibrationReport report{0x99, 7, -3, {1, 2, 3, 4}, 200, false};
  EXPECT_EQ(decode_vibration_report(build_vibration_report(report)), report);
  const LatencyReport latency{8, 5000, 65535, 1, 2, 3, 0xFFFFFFFF, -123456789012, 9};
  EXPECT_EQ(decode_latency_report(build_latency_report(latency)), latency);
  const VibrationRequest vib{2, 9, 0xF3, {10, 20, 30, 40}, 200, 100, 255, 1};
  EXPECT_EQ(decode_vibration_request(build_vibration_request(vib)), vib);
  EXPECT_EQ(decode_clock_reply(build_clock_reply({5, 6})), (ClockReply{5, 6}));
  EXPECT_EQ(decode_transfer_timing(build_transfer_timing({pointer_for(9), 7})),
            (TransferTiming{pointer_for(9), 7}));
  EXPECT_EQ(grant_token(build_grant(0xCAFE)), 0xCAFEu);

  // A default SeqCounter starts at 1, so this control transfer takes seq 1 and the OUT transfer
  // below takes seq 2.
  SeqCounter seq;
  auto control = build_control_transfer(seq, {1, 2, 3, 4, 5, 6, 7, 8}, hex("AA"), 0x42);
  auto c = decode_control_transfer(control.body);
  ASSERT_TRUE(c);
  // The decoded header shows timeout 5000, arg 0x42 and payload length 9, which is 8 setup bytes
  // plus 1 data byte.
  EXPECT_EQ(c->header, (MessageHeader{MSG_CONTROL_TRANSFER, 5000, 1, pointer_for(1), 0x42, 9}));
  EXPECT_EQ(c->setup, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(c->out_data.begin(), c->out_data.end()), hex("AA"));

  auto out = build_out_transfer(seq, 3, hex("0102"), 0x42);
  auto t = decode_transfer(out.body);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->header.our_seq, 2u);
  EXPECT_EQ(t->endpoint, 3u);
  EXPECT_EQ(t->transfer_code, TRANSFER_CODE_OUT);
  EXPECT_EQ(t->length, 2u);
  EXPECT_EQ(Bytes(t->data.begin(), t->data.end()), hex("0102"));
}

// Each sample is cut by one byte, and separately given the kind byte 0x7F. Every decoder must turn
// both versions down, so decoders check both the length and the kind before reading any field.
TEST(MessageLayout, ShortOrForeignMessagesDecodeToNothing) {
  auto shorter = [](Bytes b) {
    b.pop_back();
    return b;
  };
  auto other_kind = [](Bytes b) {
    b[0] = 0x7F;
    return b;
  };
  SeqCounter seq;
  const Bytes samples[] = {
      build_greeting(),
      build_pong({}),
      build_clock_probe(1),
      build_action_reply(1, 2, ""),
      build_vibration_report({}),
      build_latency_report({}),
      build_vibration_request({}),
      build_clock_reply({}),
      build_transfer_timing({}),
      build_login("a", "b"),
      build_transfer_data(1, 0, {}),
      build_transfer_result(1, 0, {}),
      build_control_transfer(seq, {}, {}, 1).body,
      build_in_transfer(seq, 1, 8, 1).body,
  };
  for (const auto& b : samples) {
    // All decoders are tried in one || chain, so the expectation fails if any single decoder
    // accepts a bad body.
    for (const auto& bad : {shorter(b), other_kind(b)}) {
      EXPECT_FALSE(decode_greeting(bad) || decode_pong(bad) || decode_clock_probe(bad) ||
                   decode_action_reply(bad) || decode_vibration_report(bad) ||
                   decode_latency_report(bad) || decode_vibration_request(bad) ||
                   decode_clock_reply(bad) || decode_transfer_timing(bad) || decode_login(bad) ||
                   decode_transfer_completion(bad) || decode_control_transfer(bad) ||
                   decode_transfer(bad))
          << "kind " << int(b[0]) << " size " << bad.size();
    }
  }
  // An action reply that declares more text than it carries.
  auto reply = build_action_reply(1, 2, "abc");
  // Removing the last text byte leaves the declared length of 3 longer than the text that follows,
  // and that must also fail to decode.
  reply.pop_back();
  EXPECT_FALSE(decode_action_reply(reply));
}

// The token is in the arg field at bytes 25 to 28, so 29 bytes are enough. With 28 bytes or fewer,
// grant_token returns 0 instead of failing.
TEST(MessageLayout, GrantTokenNeedsTwentyNineBytes) {
  auto grant = build_grant(0x01020304);
  EXPECT_EQ(grant_token(std::span(grant).first(29)), 0x01020304u);
  EXPECT_EQ(grant_token(std::span(grant).first(28)), 0u);
  EXPECT_EQ(grant_token(hex("07")), 0u);
}

// For data messages, a declared count larger than the data carried gives count 0 and no data,
// while the status (-71) is kept. A smaller declared count cuts the data to that count. For
// results, a negative value becomes the status with count 0. A value of zero or more becomes the
// count, and the data is cut to the smaller of that count and what was carried.
TEST(TransferCompletion, DataAndResultRules) {
  const Bytes ten = hex("00112233445566778899");
  Bytes sixty(60, 0xAB);
  struct Case {
    const char* name;
    Bytes body;
    std::uint8_t kind;
    std::int32_t status;
    std::uint32_t count;
    std::size_t data_len;
  } cases[] = {
      {"data whole", build_transfer_data(pointer_for(5), 0, ten), MSG_TRANSFER_DATA, 0, 10, 10},
      {"data declares 100, carries 60", build_transfer_data(pointer_for(5), -71, 100, sixty),
       MSG_TRANSFER_DATA, -71, 0, 0},
      {"data declares 0, carries 10", build_transfer_data(pointer_for(5), 0, 0, ten),
       MSG_TRANSFER_DATA, 0, 0, 0},
      {"data declares fewer than carried", build_transfer_data(pointer_for(5), 0, 4, ten),
       MSG_TRANSFER_DATA, 0, 4, 4},
      {"result r=64 with 10 bytes", build_transfer_result(pointer_for(5), 64, ten),
       MSG_TRANSFER_RESULT, 0, 64, 10},
      {"result r=3 with 10 bytes", build_transfer_result(pointer_for(5), 3, ten),
       MSG_TRANSFER_RESULT, 0, 3, 3},
      {"result r=-32", build_transfer_result(pointer_for(5), -32, ten), MSG_TRANSFER_RESULT, -32, 0,
       0},
      {"result r=13, no data", build_transfer_result(pointer_for(5), 13, {}), MSG_TRANSFER_RESULT,
       0, 13, 0},
  };
  for (const auto& c : cases) {
    auto got = decode_transfer_completion(c.body);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(got->our_pointer, pointer_for(5)) << c.name;
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->count, c.count) << c.name;
    ASSERT_EQ(got->data.size(), c.data_len) << c.name;
    if (c.data_len != 0) {
      // The data is a view into the body rather than a copy. It starts at 49 for data messages (33
      // header + 8 + 4 + 4) and at 37 for results (33 header + the 4-byte result).
      EXPECT_EQ(got->data.data(), c.body.data() + (c.kind == MSG_TRANSFER_DATA ? 49 : 37))
          << c.name;
    }
  }
}

// The client name goes into a zero-filled 64-byte field at bytes 97 to 160. At most 63 bytes are
// written, so at least one zero byte always stays. The cut never splits a UTF-8 character, so a
// character that would cross byte 63 is dropped whole.
TEST(Login, LayoutAndNameCutting) {
  const std::string a62(62, 'a');
  const std::string a63(63, 'a');
  const std::string a64(64, 'a');
  const std::string a60(60, 'a');
  struct Case {
    std::string client;
    std::string sent;
  } cases[] = {
      {a63, a63},
      {a64, a63},
      {a62 + "é", a62},                 // the two-byte character would cross byte 63
      {a60 + "\xF0\x9F\x98\x80", a60},  // a four-byte character ending at byte 64
      {a60 + "€", a60 + "€"},           // a three-byte character ending at byte 63
      {"", ""},
      {"ÑANDÚ-PC", "ÑANDÚ-PC"},
  };
  for (const auto& c : cases) {
    auto body = build_login("Tarvellon", c.client);
    ASSERT_EQ(body.size(), LOGIN_LEN);
    Bytes field(body.begin() + 97, body.begin() + 161);
    Bytes want(64, 0);
    std::copy(c.sent.begin(), c.sent.end(), want.begin());
    EXPECT_EQ(field, want) << c.client;
    EXPECT_EQ(decode_login(body), (LoginMessage{"Tarvellon", c.sent, LOGIN_VERSION}));
  }
  // The first argument goes to offset 33 and is also cut to 63 bytes. The payload length 0x84 =
  // 132, so the whole body is 33 + 132 = 165 bytes.
  auto body = build_login(a64 + "b", "pc");
  auto want = hex("00 0000 0000 00000000 0000000000000000 0000000000000000 00000000 84000000");
  want.resize(LOGIN_LEN, 0);
  std::fill_n(want.begin() + 33, 63, 'a');
  want[97] = 'p';
  want[98] = 'c';
  want[161] = 0x06;
  want[163] = 0x02;
  EXPECT_EQ(to_hex(body), to_hex(want));
}

// clip_utf8 returns the longest prefix of at most max bytes that does not split a multibyte
// character. So "€", which is 3 bytes, with max 2 gives the empty string.
TEST(ClipUtf8, CutsOnCharacterBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 3, "abc"}, {"abc", 2, "ab"}, {"aé", 2, "a"}, {"aé", 3, "aé"},
      {"€", 2, ""},      {"", 0, ""},      {"ab", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_utf8(c.text, c.max), c.want) << c.text << " " << c.max;
}

// The text is cut to 512 bytes. The payload length is the 4-byte tag + the 2-byte length + 512
// bytes of text = 518, stored little-endian in bytes 29 and 30, and the body is 33 + 6 + 512
// bytes.
TEST(ActionReply, TextIsCutTo512Bytes) {
  const std::string text(600, 'x');
  auto body = build_action_reply(1, 2, text);
  EXPECT_EQ(body.size(), 39u + 512u);
  auto reply = decode_action_reply(body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, std::string(512, 'x'));
  EXPECT_EQ(body[29], (512 + 6) & 0xFF);
  EXPECT_EQ(body[30], (512 + 6) >> 8);
}

// take returns the current value and then moves on. Zero is never returned: a counter built with 0
// starts at 1, and after 0xFFFFFFFF it wraps to 1. peek shows the next value without taking it.
TEST(SeqCounter, RunsFromOneAndSkipsZero) {
  SeqCounter fresh;
  EXPECT_EQ(fresh.take(), 1u);
  EXPECT_EQ(fresh.take(), 2u);
  SeqCounter zero(0);
  EXPECT_EQ(zero.take(), 1u);
  SeqCounter last(0xFFFFFFFE);
  EXPECT_EQ(last.take(), 0xFFFFFFFEu);
  EXPECT_EQ(last.take(), 0xFFFFFFFFu);
  EXPECT_EQ(last.take(), 1u);
  EXPECT_EQ(last.peek(), 2u);
  // seq_of_pointer recovers all 32 bits, including the largest value.
  EXPECT_EQ(seq_of_pointer(pointer_for(0xFFFFFFFF)), 0xFFFFFFFFu);
}

// The dump is kept only up to the 18-byte device descriptor plus the configuration set. This
// happens only when byte 1 is 1, byte 19 is 2 and 18 + wTotalLength fits in the input: here 18 + 9
// = 27 of 30 bytes. In every other case the whole input comes back unchanged.
TEST(ClipDescriptorDump, KeepsDeviceAndConfigurationSet) {
  // 18-byte device descriptor, then a configuration descriptor with wTotalLength 9, then junk.
  Bytes device = hex("12 01 0002 FF 47 D0 40 5E04 120B 0000 010203 01");
  Bytes config = hex("09 02 0900 01 01 00 A0 FA");
  Bytes dump = device;
  dump.insert(dump.end(), config.begin(), config.end());
  dump.insert(dump.end(), {0xEE, 0xEE, 0xEE});

  Bytes not_config = dump;
  not_config[19] = 4;
  Bytes too_long = dump;
  too_long[20] = 0xFF;  // wTotalLength + 18 beyond the dump
  Bytes not_device = dump;
  not_device[1] = 2;
  // With 21 bytes, wTotalLength (bytes 20 and 21) is incomplete, so the input is returned whole.
  Bytes twenty_one(dump.begin(), dump.begin() + 21);
  struct Case {
    const char* name;
    Bytes in;
    std::size_t kept;
  } cases[] = {
      {"cut after the configuration set", dump, 27},
      {"byte 19 not 2", not_config, not_config.size()},
      {"wTotalLength + 18 past the end", too_long, too_long.size()},
      {"byte 1 not 1", not_device, not_device.size()},
      {"21 bytes", twenty_one, 21},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    auto got = clip_descriptor_dump(c.in);
    EXPECT_EQ(got.size(), c.kept) << c.name;
    // The result is always a view starting at the input's own data, never a copy.
    EXPECT_EQ(got.data(), c.in.data()) << c.name;
  }
}

// The kind is the first byte. An empty body has no kind and gives nullopt.
TEST(MessageKind, FirstByteOfANonEmptyBody) {
  EXPECT_EQ(message_kind(build_heartbeat()), MSG_HEARTBEAT);
  EXPECT_EQ(message_kind({}), std::nullopt);
}

}  // namespace
}  // namespace tarvellon::wire
