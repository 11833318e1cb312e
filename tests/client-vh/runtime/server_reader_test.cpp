/*
 * Covers the relay's reply to the driver and the task that reads the phone's side of the link. A
 * table of completion cases pins down the RET_SUBMIT that build_completion_reply builds for each
 * direction, status and data size, including the babble status for IN data past the driver's
 * buffer. Separate tests cover the 48-byte vibration request decoder and the IN-only error streak
 * counter. DispatcherRig starts server_reader_task between a raw phone socket and a raw driver
 * socket, with the pending table, announce slot, queues and page events where the tests can reach
 * them. Through it the tests check replies and notices, the task's end, page events, pings,
 * actions, device records, write failures and flood handling, the last two read back from the log
 * file.
 */
#include "runtime/server_reader.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "host/log.hpp"
#include "relay_fixtures.hpp"
#include "runtime/attached_device.hpp"
#include "runtime/offers.hpp"
#include "support/async_run.hpp"
#include "support/page_events.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Each int is cut to its low byte.
Bytes u8s(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// A transfer whose driver buffer takes `length` bytes.
protocol::PendingTransfer entry(std::uint32_t our_seq, std::uint32_t seqnum, std::uint32_t dir,
                                std::uint32_t length = 64) {
  // The pending entry's key is the pointer derived from our_seq, the same value the phone's
  // completion messages carry; the driver buffer length defaults to 64.
  return {wire::pointer_for(our_seq), seqnum, our_seq, dir, length};
}

wire::TransferCompletion completion_of(const Bytes& body) {
  // Every message in the table is well-formed, so the decoded completion is unwrapped at once.
  return *wire::decode_transfer_completion(body);
}

// The RET_SUBMIT header fields in order: command, seqnum, devid, direction, ep, status,
// actual_length, start_frame, number_of_packets, error_count.
std::vector<std::int32_t> ret_fields(const Bytes& reply) {
  // Ten big-endian 32-bit words taken from bytes 0..39 and read as signed, so a status such as -32
  // comes back negative; bytes 40..47 are checked separately.
  std::vector<std::int32_t> out;
  for (std::size_t at = 0; at < 40; at += 4) {
    out.push_back(static_cast<std::int32_t>((std::uint32_t{reply[at]} << 24) |
                                            (std::uint32_t{reply[at + 1]} << 16) |
                                            (std::uint32_t{reply[at + 2]} << 8) | reply[at + 3]));
  }
  return out;
}

// The relay's entry and the phone's message go in; status, actual and data are what the reply must
// carry.
struct ReplyCase {
  const char* name;
  protocol::PendingTransfer entry;
  Bytes message;
  std::int32_t status;
  std::int32_t actual;
  Bytes data;
};

TEST(CompletionReply, RetSubmitByDirectionAndMessage) {
  Bytes twenty(20);
  // The bytes run 1..20, so a shifted or cut copy would not match.
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes ten(10, 0x55);
  // Worked cases: a result of 4 carrying ten 0x55 bytes into an IN gives actual 4 and four bytes;
  // a result of 500 with ten bytes gives actual 10; twenty bytes into a 19-byte buffer give
  // BABBLE_STATUS, actual 0 and no data, while twenty into 20 pass whole; an OUT result of 13
  // gives actual 13 and no data, even with a 4-byte buffer; a negative status keeps that status
  // and drops the data.
  const ReplyCase cases[] = {
      {"IN data of 20 bytes", entry(1, 5, 1),
       wire::build_transfer_data(wire::pointer_for(1), 0, twenty), 0, 20, twenty},
      {"negative result",
       entry(2, 6, 1),
       wire::build_transfer_result(wire::pointer_for(2), -32, {}),
       -32,
       0,
       {}},
      {"OUT result counts r",
       entry(3, 7, 0),
       wire::build_transfer_result(wire::pointer_for(3), 13, {}),
       0,
       13,
       {}},
      {"OUT by transfer data counts 0",
       entry(4, 8, 0),
       wire::build_transfer_data(wire::pointer_for(4), 0, ten),
       0,
       0,
       {}},
      {"declared 64, carried 10",
       entry(5, 9, 1),
       wire::build_transfer_data(wire::pointer_for(5), 0, 64, ten),
       0,
       0,
       {}},
      {"IN result carries min(rest, r)", entry(6, 10, 1),
       wire::build_transfer_result(wire::pointer_for(6), 4, ten), 0, 4, Bytes(4, 0x55)},
      {"positive status of transfer data is success", entry(7, 11, 1),
       wire::build_transfer_data(wire::pointer_for(7), 3, ten), 0, 10, ten},
      {"negative status of transfer data drops its data",
       entry(8, 12, 1),
       wire::build_transfer_data(wire::pointer_for(8), -71, ten),
       -71,
       0,
       {}},
      // More IN data than the driver's buffer takes: a babbling device, never data past it.
      {"IN data filling the buffer exactly", entry(9, 13, 1, 20),
       wire::build_transfer_data(wire::pointer_for(9), 0, twenty), 0, 20, twenty},
      {"IN data one byte over the buffer",
       entry(10, 14, 1, 19),
       wire::build_transfer_data(wire::pointer_for(10), 0, twenty),
       BABBLE_STATUS,
       0,
       {}},
      {"IN result over the buffer",
       entry(11, 15, 1, 4),
       wire::build_transfer_result(wire::pointer_for(11), 10, ten),
       BABBLE_STATUS,
       0,
       {}},
      {"IN result counting more than it carries", entry(12, 16, 1, 10),
       wire::build_transfer_result(wire::pointer_for(12), 500, ten), 0, 10, ten},
      {"data on a zero-length IN",
       entry(13, 17, 1, 0),
       wire::build_transfer_data(wire::pointer_for(13), 0, ten),
       BABBLE_STATUS,
       0,
       {}},
      {"a failed IN keeps the phone's status",
       entry(14, 18, 1, 4),
       wire::build_transfer_data(wire::pointer_for(14), -32, ten),
       -32,
       0,
       {}},
      {"OUT is never judged by its length",
       entry(15, 19, 0, 4),
       wire::build_transfer_result(wire::pointer_for(15), 13, {}),
       0,
       13,
       {}},
  };
  for (const ReplyCase& c : cases) {
    // Names the failing case in any assertion message from this iteration.
    SCOPED_TRACE(c.name);
    const Bytes reply = build_completion_reply(c.entry, completion_of(c.message));
    // Each reply is the 48-byte header plus the data that is passed through, and nothing more.
    ASSERT_EQ(reply.size(), 48 + c.data.size());
    // Command 3 (RET_SUBMIT), seqnum echoed, devid, direction and ep zeroed, start_frame 0,
    // number_of_packets -1, error_count 0.
    EXPECT_EQ(ret_fields(reply),
              (std::vector<std::int32_t>{3, static_cast<std::int32_t>(c.entry.seqnum), 0, 0, 0,
                                         c.status, c.actual, 0, -1, 0}));
    // The last 8 header bytes are all zero.
    EXPECT_EQ(Bytes(reply.begin() + 40, reply.begin() + 48), Bytes(8, 0));
    EXPECT_EQ(Bytes(reply.begin() + 48, reply.end()), c.data);
  }
}

TEST(HapticRequestOf, CopiesEveryFieldFromFortyEightBytes) {
  wire::VibrationRequest v{0x1001, 77, 0x0f, {10, 20, 30, 40}, 120, 80, 3, 1};
  const Bytes body = wire::build_vibration_request(v);
  // Builds a request with build_vibration_request and decodes it back, so every field must survive
  // the round trip.
  auto r = haptic_request_of(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->token, 0x1001u);
  EXPECT_EQ(r->id, 77u);
  EXPECT_EQ(r->mask, 0x0f);
  EXPECT_EQ(r->levels, (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
  EXPECT_EQ(r->on_ms, 120);
  EXPECT_EQ(r->off_ms, 80);
  EXPECT_EQ(r->repeat, 3);
  EXPECT_EQ(r->mode, 1);
  // One byte short of the full body yields nothing, not a partial request.
  EXPECT_FALSE(haptic_request_of(Bytes(body.begin(), body.end() - 1)).has_value());
}

// note(is_in, status) returns true only on the 90th IN error in a row.
TEST(InputErrorCounter, NinetyInErrorsInARowOnlyOutCompletionsNeitherCountNorReset) {
  InputErrorCounter c;
  // 89 IN errors are one short of ending.
  for (int i = 0; i < 89; ++i) EXPECT_FALSE(c.note(true, -1));
  // One IN success brings the streak back to 0.
  EXPECT_FALSE(c.note(true, 0));  // success resets
  EXPECT_EQ(c.count(), 0u);
  // OUT calls are mixed in between the IN errors; the streak still reaches exactly 89 after this
  // loop.
  for (int i = 0; i < 89; ++i) {
    EXPECT_FALSE(c.note(true, -71));
    EXPECT_FALSE(c.note(false, -1));  // OUT errors do not count
    EXPECT_FALSE(c.note(false, 0));   // nor do OUT successes reset
  }
  // The 90th IN error returns true and the count reads 90.
  EXPECT_TRUE(c.note(true, -71));
  EXPECT_EQ(c.count(), 90u);
}

// The dispatcher between a fake phone (raw end of the link) and a fake driver (peer end of the
// USB/IP socket), with its table, slot, broadcast, queues and a page client in reach.
struct DispatcherRig {
  test::SocketPair driver;
  test::LinkPair link;
  // Created per rig, so events and state from one test do not leak into another.
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  // Subscribed before the task starts, so no page event sent by it is missed.
  EventBus::Receiver page = state.events.subscribe();
  // Shared with the task: tests insert with add(), and the task removes entries as it answers
  // them.
  SharedPendingTransfers pending =
      std::make_shared<async::AsyncLocked<protocol::PendingTransfers>>();
  SharedAnnounceSlot slot = std::make_shared<Locked<AnnounceSlot>>();
  // Optional because the receivers only come into being inside start().
  std::optional<SessionBroadcast::Receiver> notices{};
  std::optional<async::Channel<HapticRequest>::Receiver> requests{};
  SharedLatencyState latency = std::make_shared<Locked<LatencyState>>();
  // Filled by the task's completion handler; it holds its own shared_ptr, so the storage stays
  // alive even after the test's rig is gone.
  std::shared_ptr<std::optional<Status>> ended = std::make_shared<std::optional<Status>>();

  // Builds the rig, hands the task its inputs and starts it on the caller's executor; the returned
  // rig keeps the test's ends of both connections.
  static asio::awaitable<std::unique_ptr<DispatcherRig>> start() {
    test::SocketPair driver = co_await test::socket_pair();
    test::LinkPair link = co_await test::link_pair();
    // Aggregate init of the first two members only; every other member takes its default.
    auto rig =
        std::unique_ptr<DispatcherRig>(new DispatcherRig{std::move(driver), std::move(link)});
    // The driver connection's relay end is moved into the writer, so the tests only use
    // driver.peer from here on.
    auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(rig->driver.ours));
    auto writer = std::make_shared<async::AsyncLocked<UsbipWriteHalf>>(UsbipWriteHalf{conn});
    auto [tx, rx] = SessionBroadcast::make(SESSION_BROADCAST_CAPACITY);
    rig->notices.emplace(std::move(rx));
    auto [req_tx, req_rx] = async::Channel<HapticRequest>::make(HAPTIC_REQUEST_QUEUE_CAP);
    rig->requests.emplace(std::move(req_rx));
    ServerReaderInputs in{std::move(rig->link.reader),
                          rig->slot,
                          tx,
                          writer,
                          rig->link.writer,
                          rig->pending,
                          rig->state,
                          req_tx,
                          rig->latency};
    // Same executor as the test, so the task and the test interleave only at their suspension
    // points.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, server_reader_task(std::move(in)),
                   [ended = rig->ended](std::exception_ptr, Status st) { *ended = std::move(st); });
    co_return rig;
  }

  // The bool from pending_insert is ignored; the tests only use fresh keys.
  asio::awaitable<void> add(const protocol::PendingTransfer& e) {
    auto table = co_await pending->lock();
    (void)protocol::pending_insert(*table, e);
  }
  asio::awaitable<void> phone_sends(const Bytes& body) {
    co_await test::send_control(link.phone, body);
  }
  asio::awaitable<bool> wait_end() {
    // Polls up to 300 × 10 ms = 3 s.
    for (int i = 0; i < 300 && !ended->has_value(); ++i) co_await test::sleep_for(10ms);
    co_return ended->has_value();
  }
  // Names of the page events sent so far.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : test::take_events(page)) out.emplace_back(e.name);
    return out;
  }
};

TEST(ServerReader, DriverCompletionsAreAnsweredInjectedOnesAnnouncedOnly) {
  // A global read by the task: pad events are only sent while this is true.
  PAGE_VISIBLE = true;
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await DispatcherRig::start();
    // The trailing comment calls this one injected: it has a pending entry and a driver-side
    // seqnum, but no driver reply may be written for it.
    co_await rig->add(entry(1, 0xF0000005, 0));  // injected
    co_await rig->add(entry(2, 5, 1));           // the driver's IN
    co_await rig->add(entry(3, 6, 0));           // the driver's SET_CONFIGURATION(1)
    // Arms the announce slot for our_seq 3, the configuration transfer.
    rig->slot->set(AnnounceSlot{true, 3});

    // Pointer 99 has no pending entry, so this completion must be dropped without any reply.
    const Bytes unknown = wire::build_transfer_result(wire::pointer_for(99), 0, {});
    co_await rig->phone_sends(unknown);
    const Bytes injected = wire::build_transfer_result(wire::pointer_for(1), 0, {});
    co_await rig->phone_sends(injected);
    const Bytes report = u8s({0x20, 0, 1, 14, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 8});
    const Bytes in = wire::build_transfer_data(wire::pointer_for(2), 0, report);
    co_await rig->phone_sends(in);
    const Bytes config = wire::build_transfer_result(wire::pointer_for(3), 0, {});
    co_await rig->phone_sends(config);

    // The first bytes on the driver's connection are the IN reply: the unknown and the injected
    // completions wrote nothing.
    auto first = co_await test::read_reply(rig->driver.peer, report.size());
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    EXPECT_EQ(ret_fields(*first)[1], 5);
    EXPECT_EQ(Bytes(first->begin() + 48, first->end()), report);
    auto second = co_await test::read_reply(rig->driver.peer);
    EXPECT_TRUE(second.has_value());
    if (second) {
      EXPECT_EQ(ret_fields(*second)[1], 6);
    }

    // Drains the broadcast without blocking, stopping at the first status that is not an item.
    std::vector<std::uint32_t> noticed;
    for (;;) {
      auto r = rig->notices->try_recv();
      if (r.status != async::BroadcastStatus::item) break;
      noticed.push_back(r.item->our_seq);
    }
    // Notices go to the injected transfer (1) and the armed slot's transfer (3), and not to the
    // driver's plain IN (2).
    EXPECT_EQ(noticed, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_TRUE(rig->slot->get().armed);  // the slot stays armed
    // Only the IN completion is recorded as a recent input.
    EXPECT_EQ(rig->latency->get().recent_in.size(), 1u);
    EXPECT_EQ(rig->events(), (std::vector<std::string>{"pad"}));
    {
      // All three entries, from both indexes, are gone once answered; the unknown completion
      // removed nothing.
      auto table = co_await rig->pending->lock();
      EXPECT_TRUE(table->by_key.empty());
      EXPECT_TRUE(table->by_seqnum.empty());
    }
  }));
}

TEST(ServerReader, NinetyFailedInputsInARowEndTheTaskAfterTheNinetiethReply) {
  ASSERT_TRUE(test::run_async(
      []() -> asio::awaitable<void> {
        auto rig = co_await DispatcherRig::start();
        // Used both as our_seq and as seqnum, so each completion has a fresh key.
        std::uint32_t seq = 1;
        // Inserts a transfer, completes it with status r and waits for its reply, so every
        // completion, failed or not, reaches the driver before the next one is sent.
        auto complete = [&rig, &seq](std::int32_t r, std::uint32_t dir) -> asio::awaitable<void> {
          co_await rig->add(entry(seq, seq, dir));
          const Bytes m = wire::build_transfer_result(wire::pointer_for(seq), r, {});
          ++seq;
          co_await rig->phone_sends(m);
          auto reply = co_await test::read_reply(rig->driver.peer);
          EXPECT_TRUE(reply.has_value());
        };
        // 89 IN errors, then one success that brings the streak back to zero.
        for (int i = 0; i < 89; ++i) co_await complete(-71, 1);
        co_await complete(0, 1);
        // Another 89 IN errors, with one OUT error after the 41st; the streak still stands at 89.
        for (int i = 0; i < 89; ++i) {
          co_await complete(-71, 1);
          if (i == 40) co_await complete(-1, 0);  // an OUT error neither counts nor resets
        }
        EXPECT_FALSE(rig->ended->has_value());
        // The 90th IN error in a row: per the test name, the task ends after this reply has been
        // sent.
        co_await complete(-71, 1);
        {
          const bool awaited = co_await rig->wait_end();
          EXPECT_TRUE(awaited);
        }
        if (rig->ended->has_value()) {
          // Ending on the streak counts as a normal end, not as an error Status.
          EXPECT_TRUE((*rig->ended)->ok());
        }
        const auto log = recent_log();
        // The last log line names the streak and the status of the last error.
        EXPECT_NE(log.back().find("servidor: 90 entradas seguidas con error (status -71); el mando "
                                  "parece dormido o ausente. Soltando para reconectar."),
                  std::string::npos);
      },
      1, 20s));
}

TEST(ServerReader, PadEventsOnlyWhileThePageIsVisibleAndOnlyForChanges) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await DispatcherRig::start();
    // 18 bytes; input17 is the same report one byte short.
    const Bytes input18 = u8s({0x20, 0, 1, 14, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    const Bytes input17(input18.begin(), input18.end() - 1);
    const Bytes announce = u8s({0x02, 0x20, 1, 0x1c, 0, 0, 0, 0});
    struct Step {
      Bytes data;
      bool visible;
      bool event;
    };
    // Trace: the first announce sends an event, and repeating it sends none; the short input sends
    // none; input18 while hidden sends none, and visible it sends one; the announce after that
    // differs from the last report and sends one.
    const Step steps[] = {
        {announce, true, true},  {announce, true, false}, {input17, true, false},
        {input18, false, false}, {input18, true, true},   {announce, true, true},
    };
    std::uint32_t seq = 1;
    for (const Step& s : steps) {
      PAGE_VISIBLE = s.visible;
      co_await rig->add(entry(seq, seq, 1));
      const Bytes m = wire::build_transfer_data(wire::pointer_for(seq), 0, s.data);
      ++seq;
      co_await rig->phone_sends(m);
      auto reply = co_await test::read_reply(rig->driver.peer, s.data.size());
      EXPECT_TRUE(reply.has_value());
      // seq was already advanced, so seq - 1 is this step's number, starting at 1.
      EXPECT_EQ(rig->events().size(), s.event ? 1u : 0u) << "step " << seq - 1;
    }
    // Restores the global for tests that follow.
    PAGE_VISIBLE = true;
  }));
}

TEST(ServerReader, PingsVibrationActionsRecordsAndTheLinksEnd) {
  SELECTED_DEVICE.set(DEFAULT_SELECTED_DEVICE);
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await DispatcherRig::start();
    auto [action_tx, action_rx] = async::Channel<ActionCommand>::make();
    // Installs the channel the task forwards action requests into; it is removed again at the end.
    set_action_sender(*rig->state.command_tx, std::move(action_tx));

    const Bytes ping = wire::build_ping(u8s({9, 8, 7, 6}));
    co_await rig->phone_sends(ping);
    auto pong = co_await test::read_message(rig->link.phone, wire::MSG_PONG);
    EXPECT_TRUE(pong.has_value());
    if (pong) {
      // The pong body echoes the ping's payload after its first 33 bytes.
      EXPECT_EQ(Bytes(pong->begin() + 33, pong->end()), u8s({9, 8, 7, 6}));
    }

    wire::VibrationRequest v{0x1001, 5, 0x0f, {1, 2, 3, 4}, 100, 50, 0, 7};
    const Bytes full = wire::build_vibration_request(v);
    // One byte short, so the task logs it as malformed and queues nothing from it.
    const Bytes short_one(full.begin(), full.end() - 1);
    co_await rig->phone_sends(short_one);
    co_await rig->phone_sends(full);
    const Bytes action = wire::build_action_request(0x1001, 33, "vibration.mode=main");
    co_await rig->phone_sends(action);
    device::DeviceRecord record;
    record.vendor_id = 0x045e;
    record.product_id = 0x02ea;
    record.name = "Pad";
    const wire::WireFrame rec =
        wire::RecordFrame{device::DEVICE_RECORD_LEN, device::device_record_frame_body(record)};
    co_await test::send_frame(rig->link.phone, rec);

    // The first queued request is the full one (id 5, mode 7), so the short one queued nothing.
    auto request = co_await rig->requests->recv();
    EXPECT_TRUE(request.has_value());
    if (request) {
      EXPECT_EQ(request->id, 5u);
      EXPECT_EQ(request->mode, 7);
    }
    auto command = co_await action_rx.recv();
    EXPECT_TRUE(command.has_value());
    if (command) {
      auto* from = std::get_if<ActionCommand::FromServer>(&command->source);
      EXPECT_NE(from, nullptr);
      if (from) {
        EXPECT_EQ(from->text, "vibration.mode=main");
        EXPECT_EQ(from->request_tag, 33u);
      }
    }
    // Polls up to 100 × 10 ms for the device record to show up as a page event or in last_devices.
    for (int i = 0;
         i < 100 && rig->events().empty() && rig->state.last_devices->get() == std::nullopt; ++i)
      co_await test::sleep_for(10ms);
    // The record's vendor id appears in last_devices as a JSON field.
    EXPECT_NE(rig->state.last_devices->get().value_or("").find("\"vid\":\"045e\""),
              std::string::npos);

    // Closing the phone's end ends the task's read loop.
    rig->link.phone.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    if (rig->ended->has_value()) {
      // The link ending counts as a normal end.
      EXPECT_TRUE((*rig->ended)->ok());
    }
    const auto log = recent_log();
    bool malformed = false;
    for (const auto& line : log)
      malformed |= line.ends_with("0x41 malformado del servidor: se ignora");
    EXPECT_TRUE(malformed);
    // The last line is the task's own closing line.
    EXPECT_NE(log.back().find(" servidor: "), std::string::npos) << log.back();
    set_action_sender(*rig->state.command_tx, std::nullopt);
  }));
  // Runs after run_async, outside the coroutine, to drop the offer the device record left behind.
  clear_device_offer();
}

TEST(ServerReader, AFailedReplyWriteEndsTheTaskWithThatError) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await DispatcherRig::start();
    // The driver's end is closed before any reply is sent, so the relay's reply writes fail.
    rig->driver.peer.close();
    co_await test::sleep_for(20ms);
    // Several replies: the first may still land in the closed socket's buffer.
    for (std::uint32_t s = 1; s <= 20 && !rig->ended->has_value(); ++s) {
      co_await rig->add(entry(s, s, 1));
      const Bytes m = wire::build_transfer_data(wire::pointer_for(s), 0, Bytes(64, 1));
      co_await rig->phone_sends(m);
      co_await test::sleep_for(20ms);
    }
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    if (rig->ended->has_value()) {
      // The failed write is passed on as the task's error Status.
      EXPECT_FALSE((*rig->ended)->ok());
    }
  }));
}

// The relay's stream stays in step after a babbling completion: the driver gets a 48-byte error
// reply without data, and the next completion is answered normally.
TEST(ServerReader, OversizedInDataIsAnsweredAsABabbleAndTheStreamStaysInStep) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await DispatcherRig::start();
    // Both transfers take 64 bytes.
    co_await rig->add(entry(1, 5, 1, 64));
    co_await rig->add(entry(2, 6, 1, 64));
    // 70000 bytes for a 64-byte buffer: a babble, answered with the header alone.
    const Bytes huge = wire::build_transfer_data(wire::pointer_for(1), 0, Bytes(70000, 0x20));
    co_await rig->phone_sends(huge);
    const Bytes report = u8s({0x20, 0, 1, 14, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    const Bytes good = wire::build_transfer_data(wire::pointer_for(2), 0, report);
    co_await rig->phone_sends(good);
    auto first = co_await test::read_reply(rig->driver.peer);
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    // Same fields as the babble rows of the reply table: BABBLE_STATUS, actual 0,
    // number_of_packets -1.
    EXPECT_EQ(ret_fields(*first),
              (std::vector<std::int32_t>{3, 5, 0, 0, 0, BABBLE_STATUS, 0, 0, -1, 0}));
    auto second = co_await test::read_reply(rig->driver.peer, report.size());
    EXPECT_TRUE(second.has_value());
    if (!second) co_return;
    EXPECT_EQ(ret_fields(*second)[1], 6);
    // actual_length is 18, the full report.
    EXPECT_EQ(ret_fields(*second)[6], static_cast<std::int32_t>(report.size()));
    EXPECT_EQ(Bytes(second->begin() + 48, second->end()), report);
    // The babble noted no input completion; only the whole report did.
    EXPECT_EQ(rig->latency->get().recent_in.size(), 1u);
  }));
}

// The texts (time stamp cut off) of the log file's lines that contain `part`.
std::vector<std::string> file_texts_with(const std::string& file, std::string_view part) {
  // Lines of 14 characters or fewer are skipped; longer ones lose their first 14 characters, the
  // time stamp.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < file.size()) {
    std::size_t end = file.find('\n', at);
    // The last line may have no newline; it runs to the end of the file.
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(at, end - at);
    if (line.find(part) != std::string::npos && line.size() > 14) out.push_back(line.substr(14));
    at = end + 1;
  }
  return out;
}

// The sum of N over lines "... N descartadas" or "... (N more)" among `texts`.
std::size_t counted(const std::vector<std::string>& texts, std::string_view before_number,
                    std::string_view after_number) {
  // For each text: the last after_number, then the last before_number in front of it, and the
  // digits between them are parsed. For example, "...llena (8): 12 descartadas" with "): " and "
  // descartadas" adds 12.
  std::size_t sum = 0;
  for (const std::string& t : texts) {
    const std::size_t end = t.rfind(after_number);
    const std::size_t start = t.rfind(before_number, end);
    // Texts without both markers add nothing.
    if (end == std::string::npos || start == std::string::npos) continue;
    sum += std::stoul(t.substr(start + before_number.size(), end - start - before_number.size()));
  }
  return sum;
}

// A phone that floods the queues it feeds: nobody takes from them here, so each keeps exactly
// its capacity (the first items, in order); the rest is dropped and summarised, not logged one
// line per item.
TEST(ServerReader, FloodedQueuesKeepTheirCapacityAndSummariseTheDrops) {
  test::TempDir dir;
  // Points the log file into the temporary directory, so the file read after the run holds only
  // this test's lines.
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  constexpr std::uint32_t SENT = 1000;
  ASSERT_TRUE(test::run_async(
      []() -> asio::awaitable<void> {
        auto rig = co_await DispatcherRig::start();
        // Bounded to ACTION_QUEUE_CAP, and nothing reads from it until the flood is over.
        auto [action_tx, action_rx] = async::Channel<ActionCommand>::make(ACTION_QUEUE_CAP);
        set_action_sender(*rig->state.command_tx, std::move(action_tx));
        // 1000 vibration and 1000 action requests, interleaved, so both queues overflow together.
        for (std::uint32_t i = 0; i < SENT; ++i) {
          const Bytes vib =
              wire::build_vibration_request({0x1001, i, 0x0f, {1, 2, 3, 4}, 100, 50, 0, 0});
          co_await rig->phone_sends(vib);
          const Bytes action = wire::build_action_request(0x1001, i, "sticks.reset");
          co_await rig->phone_sends(action);
        }
        rig->link.phone.close();
        {
          const bool awaited = co_await rig->wait_end();
          EXPECT_TRUE(awaited);
        }
        std::uint32_t requests = 0;
        std::optional<HapticRequest> r;
        while (rig->requests->try_recv(r) == async::TryRecv::item) EXPECT_EQ(r->id, requests++);
        std::uint32_t actions = 0;
        std::optional<ActionCommand> a;
        while (action_rx.try_recv(a) == async::TryRecv::item) {
          const auto* from = std::get_if<ActionCommand::FromServer>(&a->source);
          EXPECT_TRUE(from != nullptr && from->request_tag == actions++);
        }
        // Exactly the first HAPTIC_REQUEST_QUEUE_CAP and ACTION_QUEUE_CAP items were kept.
        EXPECT_EQ(requests, HAPTIC_REQUEST_QUEUE_CAP);
        EXPECT_EQ(actions, ACTION_QUEUE_CAP);
        set_action_sender(*rig->state.command_tx, std::nullopt);
      },
      1, 60s));
  // Read after run_async returns, once the task has ended and its lines are written.
  const std::string file = test::read_file(dir.path() + "/Tarvellon/tarvellon-puente.log");
  const struct {
    const char* queue;
    std::size_t capacity;
  } queues[] = {{"peticiones de vibración", HAPTIC_REQUEST_QUEUE_CAP},
                {"peticiones de acción", ACTION_QUEUE_CAP}};
  for (const auto& q : queues) {
    SCOPED_TRACE(q.queue);
    const auto lines = file_texts_with(file, std::string("servidor: cola de ") + q.queue);
    // One line, or one per interval while the flood lasts; every drop accounted for.
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 3u);
    // The dropped counts across all lines add up to 1000 minus the queue's capacity.
    EXPECT_EQ(counted(lines, "): ", " descartadas"), SENT - q.capacity);
    if (!lines.empty()) {
      // rfind(prefix, 0) == 0 checks that the first line starts with the prefix, capacity
      // included.
      EXPECT_EQ(lines.front().rfind(std::string("servidor: cola de ") + q.queue + " llena (" +
                                        std::to_string(q.capacity) + "): ",
                                    0),
                0u);
    }
  }
}

// Malformed vibration requests by the thousand: the log shows a few of them and counts the rest
// in "(N more)" lines, all accounted for.
TEST(ServerReader, MalformedRequestFloodGrowsTheLogByAFewLines) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  constexpr std::size_t SENT = 3000;
  ASSERT_TRUE(test::run_async(
      []() -> asio::awaitable<void> {
        auto rig = co_await DispatcherRig::start();
        const Bytes full =
            wire::build_vibration_request({0x1001, 1, 0x0f, {1, 2, 3, 4}, 100, 50, 0, 0});
        const Bytes short_one(full.begin(), full.end() - 1);
        // 3000 requests, each one byte short of a valid vibration request.
        for (std::size_t i = 0; i < SENT; ++i) co_await rig->phone_sends(short_one);
        rig->link.phone.close();
        const bool awaited = co_await rig->wait_end();
        EXPECT_TRUE(awaited);
      },
      1, 60s));
  const std::string file = test::read_file(dir.path() + "/Tarvellon/tarvellon-puente.log");
  const std::string text = "0x41 malformado del servidor: se ignora";
  const auto lines = file_texts_with(file, text);
  std::size_t plain = 0;
  // Lines that are exactly the malformed message, with no count attached.
  for (const auto& l : lines) plain += l == text ? 1u : 0u;
  EXPECT_GE(plain, 1u);
  // Fewer than 3000 / 20 = 150 lines in all.
  EXPECT_LT(lines.size(), SENT / 20);
  // Every one of the 3000 is either shown on its own line or counted in a "(N more)" line.
  EXPECT_EQ(plain + counted(lines, "(", " more)"), SENT);
}

}  // namespace
}  // namespace tarvellon
