#include "runtime/injection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/log.hpp"
#include "protocol/pending_transfers.hpp"
#include "relay_fixtures.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

TEST(AnnounceKick, OnOnlyForExactlyOneUnderTheNewNameElseTheOld) {
  struct Case {
    std::optional<std::string> current, older;
    bool on;
  };
  const Case cases[] = {
      {"1", std::nullopt, true},
      {std::nullopt, "1", true},
      {"0", "1", false},
      {"1 ", std::nullopt, false},
      {"true", "1", false},
      {std::nullopt, std::nullopt, false},
      {std::string("\xff"), "1", true},  // not valid UTF-8: the older name is read
  };
  for (const Case& c : cases) {
    test::ScopedEnv a("TARVELLON_ANNOUNCE_KICK", c.current);
    test::ScopedEnv b("ZP_ANNOUNCE_KICK", c.older);
    EXPECT_EQ(announce_kick_enabled(), c.on)
        << c.current.value_or("<unset>") << " / " << c.older.value_or("<unset>");
  }
}

TEST(WaitCompletion, SkipsOtherTransfersAndGivesUpAtTheDeadlineOrTheEnd) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = SessionBroadcast::make(SESSION_BROADCAST_CAPACITY);
    tx.send(CompletionNotice{7, 0});
    tx.send(CompletionNotice{8, -3});
    const auto t0 = std::chrono::steady_clock::now();
    {
      const auto awaited = co_await wait_completion(rx, 8, 1000ms);
      EXPECT_EQ(awaited, std::optional<std::int32_t>(-3));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);  // already queued: no waiting
    {
      const auto awaited = co_await wait_completion(rx, 9, 200ms);
      EXPECT_EQ(awaited, std::nullopt);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    { auto gone = std::move(tx); }
    {
      const auto awaited = co_await wait_completion(rx, 9, 10s);
      EXPECT_EQ(awaited, std::nullopt);  // closed: at once
    }
  }));
}

TEST(WaitCompletion, ALaggingReceiverStillFindsItsNotice) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = SessionBroadcast::make(4);
    for (std::uint32_t s = 1; s <= 10; ++s) tx.send(CompletionNotice{s, 0});
    {
      const auto awaited = co_await wait_completion(rx, 9, 100ms);
      EXPECT_EQ(awaited, std::optional<std::int32_t>(0));
    }
  }));
}

TEST(InjectOutTransfer, SendsToEndpointOneAndRegistersAnInjectedSeqnum) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    test::LinkPair link = co_await test::link_pair();
    auto pending = std::make_shared<async::AsyncLocked<protocol::PendingTransfers>>();
    const Bytes packet = {0x09, 0x00, 0x01, 0x09, 0x00, 0x0f, 0, 0, 0x40, 0x40, 0x0a, 0, 0};
    auto seq = co_await inject_out_transfer(pending, link.writer, packet, 0x1001);
    EXPECT_TRUE(seq.ok());
    if (!seq) co_return;
    auto body = co_await test::read_message(link.phone, wire::MSG_TRANSFER);
    EXPECT_TRUE(body.has_value());
    if (!body) co_return;
    auto msg = wire::decode_transfer(*body);
    EXPECT_EQ(msg->header.our_seq, *seq);
    EXPECT_EQ(msg->header.arg, 0x1001u);
    EXPECT_EQ(msg->endpoint, 0x01u);
    EXPECT_EQ(msg->transfer_code, 258u);
    EXPECT_EQ(Bytes(msg->data.begin(), msg->data.end()), packet);
    auto table = co_await pending->lock();
    EXPECT_EQ(table->by_key.size(), 1u);
    const auto& entry = table->by_key.begin()->second;
    EXPECT_EQ(entry.our_seq, *seq);
    EXPECT_GE(entry.seqnum, protocol::INJECTED_SEQNUM_BASE);
    EXPECT_EQ(entry.direction, 0u);
  }));
}

TEST(InjectOutTransfer, ASendFailureRegistersNothing) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    test::LinkPair link = co_await test::link_pair();
    {
      auto w = co_await link.writer->lock();
      (void)w->half->shutdown_send();
    }
    auto pending = std::make_shared<async::AsyncLocked<protocol::PendingTransfers>>();
    const Bytes packet(13, 1);
    auto seq = co_await inject_out_transfer(pending, link.writer, packet, 1);
    EXPECT_FALSE(seq.ok());
    auto table = co_await pending->lock();
    EXPECT_TRUE(table->by_key.empty());
  }));
}

// The announce task between a fake phone and a test that plays the dispatcher: it answers each
// injected control request with a notice of the scripted status (nothing: no answer). A driver's
// transfer still pending under `held` (when given) is in the table before the sequence starts.
struct AnnounceRun {
  std::vector<std::string> setups;        // hex of each setup the phone received, in order
  std::vector<std::uint32_t> directions;  // of each setup that was registered
  bool ended = false;
  std::string error;       // the task's error text, empty when it ended without one
  bool held_kept = false;  // the driver's transfer is still pending at the end
};

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  char buf[3];
  for (auto x : b) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(x));
    out += buf;
  }
  return out;
}

AnnounceRun run_announce(std::vector<std::optional<std::int32_t>> answers,
                         std::optional<std::uint32_t> held = std::nullopt) {
  AnnounceRun out;
  EXPECT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    test::LinkPair link = co_await test::link_pair();
    auto pending = std::make_shared<async::AsyncLocked<protocol::PendingTransfers>>();
    const protocol::PendingTransfer driver_transfer{0x5150'0000'0007, held.value_or(0), 7,
                                                    protocol::USBIP_DIR_IN, 64};
    if (held) {
      auto table = co_await pending->lock();
      EXPECT_TRUE(protocol::pending_insert(*table, driver_transfer).ok());
    }
    auto slot = std::make_shared<Locked<AnnounceSlot>>();
    auto [tx, rx] = SessionBroadcast::make(SESSION_BROADCAST_CAPACITY);
    auto result = std::make_shared<std::optional<Status>>();
    // Named first: a capturing lambda inside an expression holding co_await is destroyed twice.
    auto ex = co_await asio::this_coro::executor;
    auto on_end = [result](std::exception_ptr, Status st) { *result = std::move(st); };
    asio::co_spawn(ex, announce_task(std::move(rx), slot, link.writer, pending, 0x1001, 150ms),
                   on_end);
    // Before the trigger: a vibration's completion and a SET_CONFIGURATION not yet marked.
    tx.send(CompletionNotice{40, 0});
    co_await test::sleep_for(20ms);
    slot->set(AnnounceSlot{true, 41});
    tx.send(CompletionNotice{41, 0});
    for (const auto& answer : answers) {
      auto body = co_await test::read_message(link.phone, wire::MSG_CONTROL_TRANSFER, 1s);
      if (!body) break;
      auto m = wire::decode_control_transfer(*body);
      out.setups.push_back(hex(m->setup));
      {
        auto table = co_await pending->lock();
        auto it =
            table->by_key.find(protocol::TransferKey{m->header.our_seq, m->header.our_pointer});
        // Only a step whose seqnum a held driver transfer already takes goes unregistered.
        if (!held) {
          EXPECT_NE(it, table->by_key.end()) << "setup " << out.setups.back();
        }
        if (it != table->by_key.end()) {
          EXPECT_GE(it->second.seqnum, protocol::INJECTED_SEQNUM_BASE);
          out.directions.push_back(it->second.direction);
        }
      }
      if (answer) tx.send(CompletionNotice{m->header.our_seq, *answer});
    }
    // Nothing more is sent once the task has ended.
    auto extra = co_await test::read_message(link.phone, wire::MSG_CONTROL_TRANSFER, 300ms);
    EXPECT_FALSE(extra.has_value());
    out.ended = result->has_value();
    if (out.ended && !(*result)->ok()) out.error = (*result)->error().text();
    if (held) {
      auto table = co_await pending->lock();
      auto it = table->by_seqnum.find(*held);
      out.held_kept =
          it != table->by_seqnum.end() && table->by_key.at(it->second) == driver_transfer;
    }
  }));
  return out;
}

TEST(AnnounceTask, RunsTheFiveStepsInOrderEachAfterThePreviousCompleted) {
  const AnnounceRun run = run_announce({0, -1, 0, 0, 0});
  EXPECT_EQ(run.setups,
            (std::vector<std::string>{"010b000001000000", "8006000100004000", "8006000100001200",
                                      "0009010000000000", "010b000001000000"}));
  EXPECT_EQ(run.directions, (std::vector<std::uint32_t>{0, 1, 1, 0, 0}));
  EXPECT_TRUE(run.ended);
  const auto log = recent_log();
  std::vector<std::string> tail(log.end() - 6, log.end());
  EXPECT_TRUE(
      tail[0].ends_with("puente: SET_CONFIGURATION del driver completado (status 0); arranca la "
                        "secuencia de anuncio"));
  EXPECT_TRUE(tail[2].ends_with("puente: GET_DESCRIPTOR(dispositivo, 64) inyectado → status -1"));
  EXPECT_TRUE(tail[5].ends_with("puente: SET_INTERFACE(1, alt 0) inyectado → status 0"));
}

TEST(AnnounceTask, AStepWithoutCompletionAbandonsTheRest) {
  const AnnounceRun run = run_announce({0, 0, std::nullopt});
  EXPECT_EQ(run.setups.size(), 3u);
  // The unanswered third step was registered like the two before it.
  EXPECT_EQ(run.directions, (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_TRUE(run.ended);
  EXPECT_TRUE(recent_log().back().ends_with(
      "puente: GET_DESCRIPTOR(dispositivo, 18) inyectado → sin completion en 5 s; se abandona la "
      "secuencia"));
}

// The driver's seqnums are meant to lie below the program's range, but nothing stops a driver
// from using one; the step that draws a seqnum still pending ends the sequence.
TEST(AnnounceTask, AStepWhoseSeqnumIsStillPendingEndsItWithTheCorrelationError) {
  struct Case {
    const char* name;
    std::uint32_t counter;  // the next injected seqnum when the sequence starts
    std::uint32_t held;     // the seqnum of the driver's pending transfer
    std::size_t steps_sent;
    bool fails;
  } cases[] = {
      {"the first step's", 0xF0000010, 0xF0000010, 1, true},
      {"the fourth step's", 0xF0000010, 0xF0000013, 4, true},
      {"after the counter wrapped", 0xFFFFFFFF, 0xF0000000, 2, true},
      {"one past the last step's", 0xF0000010, 0xF0000015, 5, false},
  };
  const std::uint32_t saved = protocol::NEXT_INJECTED_SEQNUM.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::NEXT_INJECTED_SEQNUM.store(c.counter);
    const AnnounceRun run = run_announce({0, 0, 0, 0, 0}, c.held);
    // The failing step's request has already gone to the phone; it is not registered.
    EXPECT_EQ(run.setups.size(), c.steps_sent);
    EXPECT_EQ(run.directions.size(), c.fails ? c.steps_sent - 1 : c.steps_sent);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.error, c.fails ? "correlaci\xC3\xB3n (inyectada): DuplicateSeqnum(" +
                                       std::to_string(c.held) + ")"
                                 : "");
    EXPECT_TRUE(run.held_kept);
  }
  protocol::NEXT_INJECTED_SEQNUM.store(saved);
}

}  // namespace
}  // namespace tarvellon
