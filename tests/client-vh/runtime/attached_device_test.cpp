/*
 * Tests run_attached_device, which relays between a driver socket and a phone link until one side
 * ends it. AttachmentRig builds a socket pair and a link pair, spawns run_attached_device on the
 * test executor with the rig's ends, and stores the outcome in a shared optional that wait_end
 * polls. Tests act through the peer ends, writing submit commands on the driver side, reading and
 * answering messages on the phone side, or closing either one. They then check the outcome text
 * from attach_result_debug and whether the haptic and command slots in SharedState were emptied.
 * Two tests set announce-switch variables and follow the control transfers started by a
 * SET_CONFIGURATION.
 */
#include "runtime/attached_device.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <optional>
#include <string>

#include "protocol/pending_transfers.hpp"
#include "protocol/wire_error.hpp"
#include "relay_fixtures.hpp"
#include "runtime/usbip_reader.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Passed to run_attached_device and expected in the arg field of injected transfers.
constexpr std::uint32_t kToken = 0x1001;

// One attachment between a fake driver and a fake phone; the test ends it in various ways.
struct AttachmentRig {
  test::SocketPair driver;
  test::LinkPair link;
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  // Snapshot of the global RECONNECT_SEQ taken when the rig is built; raising the global
  // afterwards makes the attachment end with Switch.
  std::uint32_t seq = RECONNECT_SEQ.load();
  // Shared with the completion handler, which fills it when the coroutine returns.
  std::shared_ptr<std::optional<Result<AttachEnd>>> result =
      std::make_shared<std::optional<Result<AttachEnd>>>();

  static asio::awaitable<std::unique_ptr<AttachmentRig>> start() {
    test::SocketPair driver = co_await test::socket_pair();
    test::LinkPair link = co_await test::link_pair();
    auto rig =
        std::unique_ptr<AttachmentRig>(new AttachmentRig{std::move(driver), std::move(link)});
    auto ex = co_await asio::this_coro::executor;
    // The exception_ptr is ignored, so a throw inside the attachment leaves result set to an empty
    // optional.
    asio::co_spawn(ex, run(*rig),
                   [result = rig->result](std::exception_ptr, std::optional<Result<AttachEnd>> r) {
                     *result = std::move(r);
                   });
    // Gives the attachment time to start, for example to fill the haptic slot that the first test
    // checks right away.
    co_await test::sleep_for(20ms);
    co_return rig;
  }

  // A coroutine function, not a capturing lambda: the frame must not refer to a closure.
  static asio::awaitable<std::optional<Result<AttachEnd>>> run(AttachmentRig& r) {
    // r is a reference, so the rig must outlive this coroutine; each test keeps it alive until
    // wait_end has seen the result.
    co_return co_await run_attached_device(std::move(r.driver.ours), std::move(r.link.reader),
                                           r.link.writer, kToken, r.seq, r.state);
  }

  asio::awaitable<bool> wait_end() {
    // Polls up to 300 times at 10 ms, about 3 s, before giving up.
    for (int i = 0; i < 300 && !result->has_value(); ++i) co_await test::sleep_for(10ms);
    co_return result->has_value();
  }
  std::string outcome() const {
    return result->has_value() ? attach_result_debug(**result) : std::string("<running>");
  }
  bool slots_empty() const {
    // Both slots empty means the attachment cleared them when it ended.
    return !state.haptic_tx->get().has_value() && !state.command_tx->get().has_value();
  }
};

ActionCommand page_record() {
  return ActionCommand{ActionCommand::FromPage{"vibration.mode=off"}};
}

TEST(AttachedDevice, TheDriverLettingGoEndsItWithDriverAndEmptiesTheSlots) {
  // Leaves the announce switch unset, so no announce traffic mixes with this test.
  test::ScopedEnv kick("TARVELLON_ANNOUNCE_KICK", std::nullopt);
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await AttachmentRig::start();
    EXPECT_TRUE(rig->state.haptic_tx->get().has_value());
    // Sending works while attached, which shows the command slot was filled.
    EXPECT_TRUE(send_action(*rig->state.command_tx, page_record()));
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(rig->outcome(), "Ok(Driver)");
    EXPECT_TRUE(rig->slots_empty());
    // Refused once the attachment has ended, because its slot is now empty.
    EXPECT_FALSE(send_action(*rig->state.command_tx, page_record()));
  }));
}

TEST(AttachedDevice, TheLinksEndEndsItWithServerAndClosesTheDriverConnection) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await AttachmentRig::start();
    // Closing the phone side of the link is what ends the attachment here.
    rig->link.phone.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(rig->outcome(), "Ok(Server)");
    EXPECT_TRUE(rig->slots_empty());
    auto more = co_await test::read_exact(rig->driver.peer, 1, 1s);
    EXPECT_FALSE(more.has_value());  // closed, not merely quiet
  }));
}

TEST(AttachedDevice, AReconnectRequestEndsItWithSwitch) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await AttachmentRig::start();
    // Raising the global above the rig's snapshot and waking the waiters is the reconnect request.
    RECONNECT_SEQ.fetch_add(1);
    RECONNECT_NOTIFY.notify_waiters();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(rig->outcome(), "Ok(Switch)");
    EXPECT_TRUE(rig->slots_empty());
  }));
}

TEST(AttachedDevice, AReaderErrorEndsItWithThatError) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await AttachmentRig::start();
    Bytes bad = test::submit(1, 1, 1, 8);
    // Overwriting byte 3 turns the command value into 3, which the reader rejects, as the expected
    // InvalidValue shows.
    bad[3] = 3;
    co_await test::write_bytes(rig->driver.peer, bad);
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(rig->outcome(),
              "Err(" + protocol::wire_error_text(protocol::InvalidValue{"command", 3}) + ")");
  }));
}

TEST(AttachedDevice, TransfersFlowBothWaysAndTheVibrationPathReachesThePhone) {
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await AttachmentRig::start();
    // Seqnum 77 is what the driver's reply must carry back.
    const Bytes cmd = test::submit(77, 1, 2, 64);
    co_await test::write_bytes(rig->driver.peer, cmd);
    auto body = co_await test::read_message(rig->link.phone, wire::MSG_TRANSFER);
    EXPECT_TRUE(body.has_value());
    if (!body) co_return;
    const Bytes report(18, 0x20);
    const Bytes done =
        wire::build_transfer_data(wire::decode_header(*body)->our_pointer, 0, report);
    co_await test::send_control(rig->link.phone, done);
    auto reply = co_await test::read_reply(rig->driver.peer, report.size());
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      // Byte 7 holds the low byte of seqnum 77, and the data follows the 48-byte header.
      EXPECT_EQ((*reply)[7], 77);
      EXPECT_EQ(Bytes(reply->begin() + 48, reply->end()), report);
    }

    // A rumble command from the page becomes an injected OUT transfer to endpoint 0x01.
    auto [reply_tx, reply_rx] = async::Oneshot<Result<std::string>>::make();
    // A rumble with levels for the last two motors; the reply channel is not read by this test.
    HapticCommand rumble{"", "", std::move(reply_tx), HapticCommand::KIND_RUMBLE, {0, 0, 50, 50}};
    auto tx = rig->state.haptic_tx->get();
    EXPECT_TRUE(tx.has_value());
    if (!tx) co_return;
    EXPECT_TRUE(tx->send(std::move(rumble)));
    auto out = co_await test::read_message(rig->link.phone, wire::MSG_TRANSFER);
    EXPECT_TRUE(out.has_value());
    if (out) {
      auto m = wire::decode_transfer(*out);
      EXPECT_EQ(m->endpoint, 0x01u);
      // Injected transfers carry the attachment's token in the header arg.
      EXPECT_EQ(m->header.arg, kToken);
    }
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(rig->outcome(), "Ok(Driver)");
  }));
}

TEST(AttachedDevice, WithTheSwitchOnTheDriversSetConfigurationStartsTheAnnounce) {
  test::ScopedEnv off("TARVELLON_ANNOUNCE_KICK", std::nullopt);
  // The alternate variable alone turns the switch on while the primary one is unset.
  test::ScopedEnv on("ZP_ANNOUNCE_KICK", std::string("1"));
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await AttachmentRig::start();
    const Bytes cmd = test::submit(5, 0, 0, 0, SET_CONFIGURATION_1);
    co_await test::write_bytes(rig->driver.peer, cmd);
    auto body = co_await test::read_message(rig->link.phone, wire::MSG_CONTROL_TRANSFER);
    EXPECT_TRUE(body.has_value());
    if (!body) co_return;
    const Bytes done = wire::build_transfer_result(wire::decode_header(*body)->our_pointer, 0, {});
    co_await test::send_control(rig->link.phone, done);
    // The first announce step is only read after the driver has its SET_CONFIGURATION reply.
    auto reply = co_await test::read_reply(rig->driver.peer);
    EXPECT_TRUE(reply.has_value());
    auto first_step = co_await test::read_message(rig->link.phone, wire::MSG_CONTROL_TRANSFER);
    EXPECT_TRUE(first_step.has_value());
    if (first_step) {
      auto m = wire::decode_control_transfer(*first_step);
      EXPECT_EQ(m->setup, (std::array<std::uint8_t, 8>{0x01, 0x0B, 0, 0, 0x01, 0, 0, 0}));
    }
    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
  }));
}

TEST(AttachedDevice, ADriverTransferHoldingTheNextInjectedSeqnumEndsTheAnnounceNotTheAttachment) {
  test::ScopedEnv on("TARVELLON_ANNOUNCE_KICK", std::string("1"));
  ASSERT_TRUE(test::run_async([]() -> asio::awaitable<void> {
    auto rig = co_await AttachmentRig::start();
    // An IN transfer under the seqnum the first announce step will draw, left unanswered.
    const std::uint32_t next_injected = protocol::NEXT_INJECTED_SEQNUM.load();
    // This IN transfer is never answered, so its seqnum stays pending and the announce step can't
    // be registered under it.
    co_await test::write_bytes(rig->driver.peer, test::submit(next_injected, 1, 1, 64));
    auto held = co_await test::read_message(rig->link.phone, wire::MSG_TRANSFER);
    EXPECT_TRUE(held.has_value());

    co_await test::write_bytes(rig->driver.peer, test::submit(5, 0, 0, 0, SET_CONFIGURATION_1));
    auto set_config = co_await test::read_message(rig->link.phone, wire::MSG_CONTROL_TRANSFER);
    EXPECT_TRUE(set_config.has_value());
    if (!set_config) co_return;
    co_await test::send_control(
        rig->link.phone,
        wire::build_transfer_result(wire::decode_header(*set_config)->our_pointer, 0, {}));
    auto set_config_reply = co_await test::read_reply(rig->driver.peer);
    EXPECT_TRUE(set_config_reply.has_value());

    // The first step goes out, fails to register, and the sequence ends there: its completion
    // brings no second step.
    auto first_step = co_await test::read_message(rig->link.phone, wire::MSG_CONTROL_TRANSFER);
    EXPECT_TRUE(first_step.has_value());
    if (!first_step) co_return;
    co_await test::send_control(
        rig->link.phone,
        wire::build_transfer_result(wire::decode_header(*first_step)->our_pointer, 0, {}));
    // Waits 500 ms for a second step that must not come.
    auto second_step =
        co_await test::read_message(rig->link.phone, wire::MSG_CONTROL_TRANSFER, 500ms);
    EXPECT_FALSE(second_step.has_value());

    // The relay goes on.
    co_await test::write_bytes(rig->driver.peer, test::submit(6, 1, 2, 64));
    auto in = co_await test::read_message(rig->link.phone, wire::MSG_TRANSFER);
    EXPECT_TRUE(in.has_value());
    if (!in) co_return;
    const Bytes report(18, 0x20);
    co_await test::send_control(
        rig->link.phone,
        wire::build_transfer_data(wire::decode_header(*in)->our_pointer, 0, report));
    auto reply = co_await test::read_reply(rig->driver.peer, report.size());
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ((*reply)[7], 6);
    }
    // Still running here: the clash ended only the announce.
    EXPECT_EQ(rig->outcome(), "<running>");

    rig->driver.peer.close();
    {
      const bool awaited = co_await rig->wait_end();
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(rig->outcome(), "Ok(Driver)");
  }));
}

}  // namespace
}  // namespace tarvellon
