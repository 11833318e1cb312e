/*
 * Runs usbip_reader_task between a fake USB/IP driver socket and a fake phone link, and checks
 * what the task does with each driver command. Unlinks are answered at once, and submits become
 * phone messages registered in the pending table. A SET_CONFIGURATION(1) arms the announce slot,
 * and oversized or table-full submits are refused back to the driver. ReaderRig starts one task
 * per test and exposes the table, the slot and the task's final status. Tests write to the driver
 * peer and read from the phone end, then close or half-close the peer to end the task.
 */
#include "runtime/usbip_reader.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire_error.hpp"
#include "relay_fixtures.hpp"
#include "support/async_run.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::Bytes;

// The token handed to the task. Every message it sends to the phone carries it as the header's
// arg.
constexpr std::uint32_t kToken = 0x1001;

// The reader between a fake driver (the peer end of a socket pair) and a fake phone (the raw
// end of the link), with its table and announce slot in reach.
struct ReaderRig {
  // start moves driver.ours into the task, and the test talks through driver.peer.
  test::SocketPair driver;
  test::LinkPair link;
  // Shared with the task, so tests can lock the table and inspect entries while it runs.
  SharedPendingTransfers pending =
      std::make_shared<async::AsyncLocked<protocol::PendingTransfers>>();
  SharedAnnounceSlot slot = std::make_shared<Locked<AnnounceSlot>>();
  // Filled by the task's completion handler and empty while the task still runs.
  std::shared_ptr<std::optional<Status>> ended = std::make_shared<std::optional<Status>>();

  // The rig is built with empty table, slot and status, then the pairs are moved in. The driver
  // socket is put behind a shared pointer used by both the reader and its write half, so replies
  // such as unlink answers leave on the same connection.
  static asio::awaitable<std::unique_ptr<ReaderRig>> start() {
    test::SocketPair driver = co_await test::socket_pair();
    test::LinkPair link = co_await test::link_pair();
    auto rig = std::unique_ptr<ReaderRig>(new ReaderRig{std::move(driver), std::move(link)});
    auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(rig->driver.ours));
    auto writer = std::make_shared<async::AsyncLocked<UsbipWriteHalf>>(UsbipWriteHalf{conn});
    auto ex = co_await asio::this_coro::executor;
    // The completion handler ignores the exception pointer and stores only the Status, which
    // wait_end polls for.
    asio::co_spawn(
        ex, usbip_reader_task(conn, writer, rig->link.writer, rig->pending, rig->slot, kToken),
        [ended = rig->ended](std::exception_ptr, Status st) { *ended = std::move(st); });
    co_return rig;
  }

  // Polls every 10 ms for at most 300 rounds, about 3 s, and returns false if the task has not
  // ended by then.
  asio::awaitable<bool> wait_end() {
    for (int i = 0; i < 300 && !ended->has_value(); ++i) co_await test::sleep_for(10ms);
    co_return ended->has_value();
  }

  // by_seqnum maps a driver seqnum to the table key, and by_key holds the entry. The entry is
  // returned by value, so the caller checks it after the lock is dropped.
  asio::awaitable<std::optional<protocol::PendingTransfer>> entry_for(std::uint32_t seqnum) {
    auto table = co_await pending->lock();
    auto it = table->by_seqnum.find(seqnum);
    if (it == table->by_seqnum.end()) co_return std::nullopt;
    co_return table->by_key.at(it->second);
  }
};

TEST(UsbipReader, UnlinkIsAnsweredAtOnceWithItsOwnSeqnum) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await ReaderRig::start();
    const Bytes cmd = test::unlink_cmd(9, 4);
    co_await test::write_bytes(rig->driver.peer, cmd);
    auto reply = co_await test::read_reply(rig->driver.peer);
    EXPECT_TRUE(reply.has_value());
    if (!reply) co_return;
    // The 48-byte reply is all zeros except the low byte of the command word, 4, and the low byte
    // of the seqnum word, 9.
    Bytes expected(48, 0);
    expected[3] = 4;
    expected[7] = 9;
    EXPECT_EQ(*reply, expected);
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    // Closing the driver end is a clean end, so the status is ok.
    EXPECT_TRUE(rig->ended->value().ok());
  }));
}

// One driver submit and the phone message it should become. direction is the value expected in the
// pending entry: 1 for the IN cases and 0 for the OUT ones.
struct SubmitCase {
  const char* name;
  Bytes command;  // header and any OUT data
  std::uint32_t seqnum;
  std::uint8_t kind;  // message to the phone
  Bytes payload;      // after the 33-byte header
  std::uint32_t direction;
};

// test::submit takes seqnum, direction, endpoint and length, plus setup bytes for control
// transfers. OUT cases append their data after the 48-byte header.
std::vector<SubmitCase> submit_cases() {
  const std::array<std::uint8_t, 8> get_desc = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  const std::array<std::uint8_t, 8> class_out = {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x04, 0x00};
  const Bytes out13 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  const Bytes out4 = {0xaa, 0xbb, 0xcc, 0xdd};
  // A negative IN length becomes a request for 0. A control payload is the 8 setup bytes, and only
  // control OUT adds its data after them.
  return {
      {"IN interrupt, 64 bytes", test::submit(1, 1, 1, 64), 1, wire::MSG_TRANSFER,
       wire::build_transfer_head(0x81, 256, 64, {}), 1},
      {"IN with a negative length asks for 0", test::submit(2, 1, 2, -7), 2, wire::MSG_TRANSFER,
       wire::build_transfer_head(0x82, 256, 0, {}), 1},
      {"OUT interrupt, 13 bytes", test::concat(test::submit(3, 0, 1, 13), out13), 3,
       wire::MSG_TRANSFER, wire::build_transfer_head(0x01, 258, 13, out13), 0},
      {"control IN keeps the setup, no data", test::submit(4, 1, 0, 18, get_desc), 4,
       wire::MSG_CONTROL_TRANSFER, Bytes(get_desc.begin(), get_desc.end()), 1},
      {"control OUT carries its data", test::concat(test::submit(5, 0, 0, 4, class_out), out4), 5,
       wire::MSG_CONTROL_TRANSFER, test::concat(Bytes(class_out.begin(), class_out.end()), out4),
       0},
  };
}

// All cases on one connection, in order: a case that read too much or too little would spoil
// the next one's header.
TEST(UsbipReader, SubmitsBecomeTrackedMessagesRegisteredUnderTheirSeqnum) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await ReaderRig::start();
    for (const SubmitCase& c : submit_cases()) {
      SCOPED_TRACE(c.name);
      co_await test::write_bytes(rig->driver.peer, c.command);
      auto body = co_await test::read_message(rig->link.phone, c.kind);
      EXPECT_TRUE(body.has_value());
      if (!body) co_return;
      auto header = wire::decode_header(*body);
      EXPECT_EQ(header->arg, kToken);
      // The phone message's own payload starts after its 33-byte header.
      EXPECT_EQ(Bytes(body->begin() + 33, body->end()), c.payload);
      auto entry = co_await rig->entry_for(c.seqnum);
      EXPECT_TRUE(entry.has_value());
      if (!entry) co_return;
      // The entry must hold the same our_pointer and our_seq the phone message was sent with.
      EXPECT_EQ(entry->our_pointer, header->our_pointer);
      EXPECT_EQ(entry->our_seq, header->our_seq);
      EXPECT_EQ(entry->direction, c.direction);
    }
    // None of the five submits ended the task.
    EXPECT_FALSE(rig->ended->has_value());
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
  }));
}

TEST(UsbipReader, OnlySetConfigurationOneArmsTheAnnounceSlot) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await ReaderRig::start();
    struct Step {
      std::array<std::uint8_t, 8> setup;
      bool arms;
    };
    const Step steps[] = {
        {{0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, false},  // SET_INTERFACE
        {{0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false},  // SET_CONFIGURATION(0)
        {{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
        {{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, true},  // re-armed with the new one
    };
    // Seqnums start at 100 and rise each step, so every step makes a new pending entry.
    std::uint32_t seqnum = 100;
    for (const Step& s : steps) {
      // Each step is a data-less control OUT on endpoint 0, and only the setup differs.
      const Bytes cmd = test::submit(seqnum++, 0, 0, 0, s.setup);
      co_await test::write_bytes(rig->driver.peer, cmd);
      auto body = co_await test::read_message(rig->link.phone, wire::MSG_CONTROL_TRANSFER);
      EXPECT_TRUE(body.has_value());
      if (!body) co_return;
      const std::uint32_t our_seq = wire::decode_header(*body)->our_seq;
      co_await rig->entry_for(seqnum - 1);  // the table lock is released only after the slot
      const AnnounceSlot now = rig->slot->get();
      // Being armed is not enough: the slot must hold this step's our_seq. That is what shows the
      // fourth step re-armed it instead of keeping the third step's value.
      EXPECT_EQ(now.armed && now.our_seq == our_seq, s.arms) << "our_seq " << our_seq;
    }
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
  }));
}

// The bytes sent before the driver half-closes, and the text the task must end with.
struct FailureCase {
  const char* name;
  Bytes sent;
  std::string error;  // empty: ends without error
};

TEST(UsbipReader, HowTheReaderEnds) {
  // A normal submit header with its command byte set to 3.
  Bytes bad_command = test::submit(1, 1, 1, 8);
  bad_command[3] = 3;  // RET_SUBMIT from the driver
  // A direction of 2 is neither of the 0 and 1 the submit cases use.
  Bytes bad_direction = test::submit(1, 2, 1, 8);
  // The last two cases end cleanly, since a cut inside a header or right after a whole IN submit
  // is a normal end. A cut inside OUT data is early eof.
  const FailureCase cases[] = {
      {"a reply code as command", bad_command,
       protocol::wire_error_text(protocol::InvalidValue{"command", 3})},
      {"direction 2", bad_direction,
       protocol::wire_error_text(protocol::InvalidValue{"direction", 2})},
      {"end inside OUT data", test::concat(test::submit(1, 0, 1, 13), Bytes{1, 2, 3}), "early eof"},
      {"the same seqnum twice while pending",
       test::concat(test::submit(42, 1, 1, 8), test::submit(42, 1, 1, 8)),
       "correlación: DuplicateSeqnum(42)"},
      {"end inside a header", Bytes(20, 0), ""},
      {"end at a command boundary", test::submit(7, 1, 1, 8), ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::run_async([&c]() -> asio::awaitable<void> {
      auto rig = co_await ReaderRig::start();
      co_await test::write_bytes(rig->driver.peer, c.sent);
      // Half-closing gives the reader end of stream right after these bytes.
      rig->driver.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
      {
        const bool awaited = co_await rig->wait_end();
        EXPECT_TRUE(awaited);
      }
      if (!rig->ended->has_value()) co_return;
      const Status& st = **rig->ended;
      if (c.error.empty()) {
        // The error text is only streamed when the check fails, so error() is not called on an ok
        // status.
        EXPECT_TRUE(st.ok()) << st.error().text();
      } else {
        EXPECT_FALSE(st.ok());
        if (!st.ok()) {
          EXPECT_EQ(st.error().text(), c.error);
        }
      }
    }));
  }
}

struct OversizeCase {
  const char* name;
  Bytes command;  // header and all the OUT data the driver sends with it
};

// Submits asking for more than one submit may carry are answered with EINVAL and nothing reaches
// the phone; their OUT data is consumed, so the next command is read from the right place.
TEST(UsbipReader, OversizedSubmitsAreRefusedWithoutReachingThePhone) {
  // One byte past the largest length a submit may carry.
  const std::int32_t over = protocol::MAX_SUBMIT_LENGTH + 1;
  constexpr std::int32_t past_frame = 16 * 1024 * 1024 + 100;  // cannot fit one frame at all
  const std::array<std::uint8_t, 8> get_desc = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  // Every OUT case sends all of its data, over 16 MiB in the last one. The reader must consume it,
  // or the next header would be read from inside it.
  const OversizeCase cases[] = {
      {"IN interrupt of 0x7fffffff", test::submit(10, 1, 1, 0x7fffffff)},
      {"control IN of 0x7fffffff", test::submit(11, 1, 0, 0x7fffffff, get_desc)},
      {"OUT interrupt one byte over the bound",
       test::concat(test::submit(12, 0, 1, over), Bytes(static_cast<std::size_t>(over), 0x5a))},
      {"OUT interrupt past one frame",
       test::concat(test::submit(13, 0, 2, past_frame),
                    Bytes(static_cast<std::size_t>(past_frame), 0xa5))},
  };
  ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    auto rig = co_await ReaderRig::start();
    for (const OversizeCase& c : cases) {
      SCOPED_TRACE(c.name);
      // The seqnum is taken from the command's own first 48 bytes, to match it against the reply.
      const std::uint32_t seqnum =
          protocol::decode_usbip_command(std::span<const std::uint8_t, 48>(c.command.data(), 48))
              ->seqnum;
      auto writing = [&]() -> asio::awaitable<void> {
        co_await test::write_bytes(rig->driver.peer, c.command);
      };
      // The write and the read run together, so the refusal can be read while a large OUT payload
      // is still being written.
      auto reply = co_await (writing() && test::read_reply(rig->driver.peer));
      EXPECT_TRUE(reply.has_value());
      if (!reply) co_return;
      auto ret = protocol::decode_usbip_reply(std::span<const std::uint8_t, 48>(reply->data(), 48));
      EXPECT_EQ(ret->command(), protocol::RET_SUBMIT);
      EXPECT_EQ(ret->seqnum, seqnum);
      EXPECT_EQ(std::get<protocol::RetSubmit>(ret->body),
                (protocol::RetSubmit{protocol::STATUS_EINVAL, 0, 0, -1, 0}));
      // A refused submit leaves no entry in the pending table.
      EXPECT_FALSE((co_await rig->entry_for(seqnum)).has_value());
    }
    // The stream is still in step: a normal submit after the refused ones is the phone's first
    // message, and the largest allowed OUT goes through whole.
    const Bytes largest(static_cast<std::size_t>(protocol::MAX_SUBMIT_LENGTH), 0x33);
    co_await test::write_bytes(
        rig->driver.peer,
        test::concat(test::submit(20, 0, 1, protocol::MAX_SUBMIT_LENGTH), largest));
    auto body = co_await test::read_message(rig->link.phone, wire::MSG_TRANSFER);
    EXPECT_TRUE(body.has_value());
    if (!body) co_return;
    // The value is 1 because none of the four refused submits used up a sequence number.
    EXPECT_EQ(wire::decode_header(*body)->our_seq, 1u);
    EXPECT_EQ(Bytes(body->begin() + 33, body->end()),
              wire::build_transfer_head(0x01, 258, protocol::MAX_SUBMIT_LENGTH, largest));
    EXPECT_TRUE((co_await rig->entry_for(20)).has_value());
    EXPECT_FALSE(rig->ended->has_value());
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
  }));
}

// With the table full a submit is answered with ENOMEM and not sent; once a completion frees a
// place, the next submit is relayed again.
TEST(UsbipReader, AFullTableRefusesSubmitsUntilAPlaceFrees) {
  // Fills the table directly up to MAX_PENDING_TRANSFERS. The fillers use seqnums from 5000 and
  // our_seq from 0x10000, clear of the seqnums 1 to 4 the steps use.
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await ReaderRig::start();
    {
      auto table = co_await rig->pending->lock();
      for (std::uint32_t i = 0; i < protocol::MAX_PENDING_TRANSFERS; ++i) {
        const std::uint32_t our_seq = 0x10000 + i;
        EXPECT_TRUE(protocol::pending_insert(*table, {our_seq, 5000 + i, our_seq, 1}).ok());
      }
    }
    struct Step {
      const char* name;
      Bytes command;
      bool frees_one_first;
      std::optional<std::int32_t> refused_with;  // nothing: relayed to the phone
    };
    const Bytes out4 = {1, 2, 3, 4};
    const Step steps[] = {
        {"IN while full", test::submit(1, 1, 1, 64), false, protocol::STATUS_ENOMEM},
        {"OUT while full, its data consumed", test::concat(test::submit(2, 0, 1, 4), out4), false,
         protocol::STATUS_ENOMEM},
        {"IN after one completion", test::submit(3, 1, 1, 64), true, std::nullopt},
        {"IN while full again", test::submit(4, 1, 1, 64), false, protocol::STATUS_ENOMEM},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      if (s.frees_one_first) {
        auto table = co_await rig->pending->lock();
        // Removes the first filler entry, which frees exactly one place.
        EXPECT_TRUE(protocol::pending_take(*table, 0x10000, 0x10000).has_value());
      }
      // Reads the low byte of the big-endian seqnum, which is enough since every step's seqnum is
      // below 256.
      const std::uint32_t seqnum = s.command[7];
      co_await test::write_bytes(rig->driver.peer, s.command);
      if (s.refused_with) {
        auto reply = co_await test::read_reply(rig->driver.peer);
        EXPECT_TRUE(reply.has_value());
        if (!reply) co_return;
        auto ret =
            protocol::decode_usbip_reply(std::span<const std::uint8_t, 48>(reply->data(), 48));
        EXPECT_EQ(ret->seqnum, seqnum);
        EXPECT_EQ(std::get<protocol::RetSubmit>(ret->body).status, *s.refused_with);
        EXPECT_FALSE((co_await rig->entry_for(seqnum)).has_value());
      } else {
        auto body = co_await test::read_message(rig->link.phone, wire::MSG_TRANSFER);
        EXPECT_TRUE(body.has_value());
        // The refused submits took no sequence number: this is the phone's first message.
        if (body) {
          EXPECT_EQ(wire::decode_header(*body)->our_seq, 1u);
        }
        EXPECT_TRUE((co_await rig->entry_for(seqnum)).has_value());
      }
    }
    {
      auto table = co_await rig->pending->lock();
      // The table is full again: the relayed submit took the freed place, and the refusals added
      // nothing.
      EXPECT_EQ(table->by_seqnum.size(), protocol::MAX_PENDING_TRANSFERS);
    }
    EXPECT_FALSE(rig->ended->has_value());
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
  }));
}

TEST(UsbipReader, LinkSendFailureEndsTheTaskWithTheSendError) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await ReaderRig::start();
    {
      // Shutting the send half of the link writer makes the first relay to the phone fail.
      auto w = co_await rig->link.writer->lock();
      (void)w->half->shutdown_send();
    }
    const Bytes cmd = test::submit(1, 1, 1, 8);
    co_await test::write_bytes(rig->driver.peer, cmd);
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    if (rig->ended->has_value()) {
      // The task ends with the send error rather than a clean status.
      EXPECT_FALSE((*rig->ended)->ok());
    }
  }));
}

}  // namespace
}  // namespace tarvellon
