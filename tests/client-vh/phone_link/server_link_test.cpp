/*
 * Tests the phone-link client calls against in-memory streams: send_login, recv_frame, the
 * single-message senders and the tracked sequence counter. MemoryLink joins a ServerLink to a
 * MemoryReader fed with scripted frames and to a MemoryWriter whose shared Sink keeps every
 * written byte, so sent() can split those bytes back into control-frame bodies. Each test runs one
 * coroutine to completion with block_on_value, then compares the Sink's contents or the returned
 * Result with expected hex. Setting Sink::fail makes writes fail so the error paths can be
 * checked, and the LinkWriter's counter carries over between calls on the same link.
 */
#include "phone_link/server_link.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <string>
#include <vector>

#include "host/log.hpp"
#include "host/runtime.hpp"
#include "support/memory_link.hpp"
#include "support/temp_dir.hpp"
#include "usbip-protocol/wire/hex.hpp"
#include "wire/messages.hpp"

namespace tarvellon {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::hex;
using test::MemoryReader;
using test::MemoryWriter;

struct MemoryLink {
  // Shared so the test can still read the written bytes after the MemoryWriter that holds the
  // other reference is moved into the link.
  std::shared_ptr<MemoryWriter::Sink> sink = std::make_shared<MemoryWriter::Sink>();
  ServerLink link;

  explicit MemoryLink(const std::vector<wire::WireFrame>& incoming = {}) {
    link.reader = MemoryReader::of(incoming);
    link.writer.half = std::make_unique<MemoryWriter>(sink);
  }
  // Bodies of the control frames written so far.
  std::vector<Bytes> sent() const {
    std::vector<Bytes> out;
    // std::get throws if a written frame is not a ControlFrame, so any record frame written makes
    // the calling test fail.
    for (auto& f : test::frames_of(sink->bytes))
      out.push_back(std::get<wire::ControlFrame>(f).body);
    return out;
  }
};

// The log goes to a folder of the test's own.
struct LogFolder : ::testing::Test {
  test::TempDir dir;
  // Declared after dir, so the folder exists before the variable is pointed at it; members are
  // built in declaration order.
  test::ScopedEnv data{"LOCALAPPDATA", dir.path()};
};

using SendLogin = LogFolder;

TEST_F(SendLogin, WritesLoginThenGreetingAndNumbersFromOne) {
  struct Case {
    const char* name;
    std::string client;
    std::string sent;
  } cases[] = {
      {"63 ASCII characters go whole", std::string(63, 'a'), std::string(63, 'a')},
      {"64 are cut to 63", std::string(64, 'b'), std::string(63, 'b')},
      {"a two-byte character never crosses byte 63", std::string(62, 'c') + "\xC3\xA9",
       std::string(62, 'c')},
      {"empty", "", ""},
  };
  // Each case gets a fresh sink and link, so the frame count and the sequence counter start from
  // their initial values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<MemoryWriter::Sink>();
    auto link = test::block_on_value(send_login(
        MemoryReader::of({}), std::make_unique<MemoryWriter>(sink), "Tarvellon", c.client));
    ASSERT_TRUE(link.ok()) << link.error().text();
    EXPECT_EQ(link->server_name, "");
    // Neither the login nor the greeting draws a tracked number: the next message will be numbered
    // 1.
    EXPECT_EQ(link->writer.next_seq.peek(), 1u);

    auto frames = test::frames_of(sink->bytes);
    ASSERT_EQ(frames.size(), 2u);
    const Bytes login = std::get<wire::ControlFrame>(frames[0]).body;
    // The login body is 165 bytes: a 64-byte client field at 97..160 followed by 4 trailing bytes,
    // so 161 + 4 = 165.
    ASSERT_EQ(login.size(), 165u);
    EXPECT_EQ(login[0], 0x00);
    EXPECT_EQ(Bytes(login.begin() + 29, login.begin() + 33), hex("84000000"));
    EXPECT_EQ(std::string(login.begin() + 33, login.begin() + 42), "Tarvellon");
    // At most 63 bytes of text go into the 64-byte field. In the two-byte case, keeping byte 62
    // would split the character, so only the 62 'c' bytes are kept and bytes 62 and 63 stay zero.
    const Bytes client_field(login.begin() + 97, login.begin() + 161);
    EXPECT_EQ(
        std::string(client_field.begin(), client_field.begin() + static_cast<long>(c.sent.size())),
        c.sent);
    // Every byte after the text must be zero, which also checks that nothing beyond the cut leaks
    // in.
    for (std::size_t i = c.sent.size(); i < 64; ++i) ASSERT_EQ(client_field[i], 0) << "byte " << i;
    EXPECT_EQ(Bytes(login.begin() + 161, login.end()), hex("06000200"));

    // The second frame is the greeting, written right after the login in the same call.
    EXPECT_EQ(std::get<wire::ControlFrame>(frames[1]).body,
              hex("40 0000 0000 00000000 0000000000000000 0000000000000000 00000000 06000000 | "
                  "0100 03000000"));
    auto recent = recent_log();
    ASSERT_FALSE(recent.empty());
    const std::string line =
        "extensi\xC3\xB3n ZP: saludo 0x40 enviado tras el login (v1, h\xC3\xA1pticas + latencia)";
    // Only the ending is compared, since the log line starts with a prefix this test does not
    // control.
    EXPECT_TRUE(recent.back().ends_with(" " + line)) << recent.back();
  }
}

TEST_F(SendLogin, FirstFailedWriteFailsTheLogin) {
  auto sink = std::make_shared<MemoryWriter::Sink>();
  // Fails from the first write, so the login frame itself is never written.
  sink->fail = true;
  auto link = test::block_on_value(
      send_login(MemoryReader::of({}), std::make_unique<MemoryWriter>(sink), "Tarvellon", "pc"));
  ASSERT_FALSE(link.ok());
  // The writer's broken_pipe error comes back as the login's error instead of a link.
  EXPECT_EQ(link.error().text(), asio::error::make_error_code(asio::error::broken_pipe).message());
}

TEST(RecvFrame, AnswersPingsSkipsHeartbeatsAndReturnsTheRest) {
  const wire::WireFrame record = wire::RecordFrame{572, hex("0102")};
  const wire::WireFrame grant = wire::ControlFrame{wire::build_grant(0x11)};
  // Heartbeats are dropped and pings are answered, and neither is returned; every other frame
  // comes back in arrival order.
  MemoryLink m({
      wire::ControlFrame{wire::build_heartbeat()},
      wire::ControlFrame{wire::build_ping(hex("77"))},  // 34 bytes: nothing to echo
      record,
      wire::ControlFrame{wire::build_heartbeat()},
      wire::ControlFrame{wire::build_ping(hex("AABBCCDD EE"))},
      wire::ControlFrame{},  // empty: not keepalive traffic, returned as it came
      grant,
  });
  std::vector<Result<wire::WireFrame>> got;
  // Three frames pass through; the fourth read runs off the end of the script and is reported as
  // eof.
  for (int i = 0; i < 4; ++i) got.push_back(test::block_on_value(recv_frame(m.link)));
  ASSERT_TRUE(got[0].ok() && got[1].ok() && got[2].ok());
  EXPECT_EQ(*got[0], record);
  EXPECT_EQ(*got[1], wire::WireFrame(wire::ControlFrame{}));
  EXPECT_EQ(*got[2], grant);
  ASSERT_FALSE(got[3].ok());
  EXPECT_EQ(got[3].error().text(), asio::error::make_error_code(asio::error::eof).message());

  const std::string pong_head =
      "0F 0000 0000 00000000 0000000000000000 0000000000000000 00000000 04000000";
  // One pong per ping, in order. Its 4-byte payload is the first four bytes of the ping's payload
  // when there are that many, as with AABBCCDDEE giving AABBCCDD, and zeros in the 1-byte case.
  EXPECT_EQ(m.sent(),
            (std::vector<Bytes>{hex(pong_head + "00000000"), hex(pong_head + "AABBCCDD")}));
}

TEST(RecvFrame, ReturnsThePongsWriteError) {
  MemoryLink m({wire::ControlFrame{wire::build_ping({})}, wire::RecordFrame{572, hex("01")}});
  // The pong written for the ping fails, so recv_frame returns that error and never reaches the
  // record frame behind it.
  m.sink->fail = true;
  auto got = test::block_on_value(recv_frame(m.link));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), asio::error::make_error_code(asio::error::broken_pipe).message());
}

using SendResult = std::pair<bool, std::uint64_t>;  // written, our_pointer of a tracked message

TEST(Senders, EachWritesOneMessage) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    asio::awaitable<SendResult> (*send)(LinkWriter&);
    std::uint64_t pointer;
    const char* body;
  } cases[] = {
      {"offer request",
       [](LinkWriter& w) -> asio::awaitable<SendResult> {
         co_return SendResult{(co_await send_offer_request(w)).ok(), 0};
       },
       0, "09 0000 0000 00000000 0000000000000000 0000000000000000 00000000 00000000"},
      {"claim",
       [](LinkWriter& w) -> asio::awaitable<SendResult> {
         co_return SendResult{(co_await send_claim(w, 0x01020304)).ok(), 0};
       },
       0, "23 0000 0000 00000000 0000000000000000 0000000000000000 04030201 00000000"},
      {"control transfer (first tracked: our_seq 1)",
       [](LinkWriter& w) -> asio::awaitable<SendResult> {
         auto p = co_await send_control_transfer(
             w, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, {}, 5);
         // Tracked senders return the message pointer; untracked ones are given 0 here so every
         // case compares the same way.
         co_return SendResult{p.ok(), p.ok() ? *p : 0};
       },
       0x54524C4B00000001,
       "0D 8813 0000 01000000 0000000000000000 010000004B4C5254 05000000 08000000 | "
       "8006000100001200"},
      {"OUT transfer (our_seq 2)",
       [](LinkWriter& w) -> asio::awaitable<SendResult> {
         const std::uint8_t data[] = {0xAA, 0xBB};
         auto p = co_await send_out_transfer(w, 2, data, 5);
         co_return SendResult{p.ok(), p.ok() ? *p : 0};
       },
       0x54524C4B00000002,
       "12 0000 0000 02000000 0000000000000000 020000004B4C5254 05000000 0F000000 | 02000000 "
       "02010000 00 "
       "02000000 AABB"},
      {"IN transfer (our_seq 3): endpoint with bit 7",
       [](LinkWriter& w) -> asio::awaitable<SendResult> {
         // Endpoint 2 is written as 0x82 because an IN transfer sets bit 7; the length 64 is
         // written as 0x40.
         auto p = co_await send_in_transfer(w, 2, 64, 5);
         co_return SendResult{p.ok(), p.ok() ? *p : 0};
       },
       0x54524C4B00000003,
       "12 0000 0000 03000000 0000000000000000 030000004B4C5254 05000000 0D000000 | 82000000 "
       "00010000 00 40000000"},
      {"pong of a 37-byte ping",
       [](LinkWriter& w) -> asio::awaitable<SendResult> {
         co_return SendResult{(co_await send_pong(w, wire::build_ping(hex("01020304")))).ok(), 0};
       },
       0, "0F 0000 0000 00000000 0000000000000000 0000000000000000 00000000 04000000 | 01020304"},
  };
  // One link for all cases, so the tracked sends draw 1, 2 and 3 in case order; reordering the
  // cases changes the expected pointers.
  MemoryLink m;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after checks that each sender writes exactly one frame.
    const std::size_t before = m.sent().size();
    auto [ok, pointer] = test::block_on_value(c.send(m.link.writer));
    EXPECT_TRUE(ok);
    EXPECT_EQ(pointer, c.pointer);
    auto sent = m.sent();
    ASSERT_EQ(sent.size(), before + 1);
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(test::to_hex(sent.back()), test::to_hex(hex(c.body)));
  }
}

TEST(TrackedSenders, SequenceWrapsPastZeroAndMovesOnWhenTheWriteFails) {
  MemoryLink m;
  // Starts at the last 32-bit value, so the first send uses 0xFFFFFFFF and the second must wrap.
  m.link.writer.next_seq = wire::SeqCounter(0xFFFFFFFF);
  auto send = [&m] { return test::block_on_value(send_in_transfer(m.link.writer, 2, 64, 3)); };
  auto last = send();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, 0x54524C4BFFFFFFFFu);
  // After 0xFFFFFFFF the counter skips 0 and goes on to 1.
  auto wrapped = send();
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, 0x54524C4B00000001u);
  const Bytes body = m.sent().back();
  // The sequence number sits at bytes 5..8 and the pointer at 17..24, both little-endian.
  EXPECT_EQ(Bytes(body.begin() + 5, body.begin() + 9), hex("01000000"));
  EXPECT_EQ(Bytes(body.begin() + 17, body.begin() + 25), hex("01000000 4B4C5254"));

  // The failing send still draws number 2, so the next successful send is numbered 3.
  m.sink->fail = true;
  EXPECT_FALSE(send().ok());
  m.sink->fail = false;
  auto after = send();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 0x54524C4B00000003u) << "the failed message keeps its number";
}

}  // namespace
}  // namespace tarvellon
