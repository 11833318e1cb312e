/*
 * Checks that SharedState copies share their slots and bus, so a value set, taken or sent through
 * one copy is seen through every other. It also checks that the haptic slot carries a command to
 * the attachment's queue along with a way to answer it.
 */
#include "runtime/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvellon {
namespace {

TEST(SharedStateRecord, CopiesShareTheSameValues) {
  SharedState original = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  SharedState copy = original;
  EXPECT_EQ(original.haptic_tx->get().has_value(), false);
  EXPECT_EQ(original.command_tx->get().has_value(), false);
  EXPECT_EQ(original.link_store->get(), std::nullopt);

  copy.last_info->set(R"({"addr":"a:1","usbipPort":3240})");
  copy.pairing_code->set("123456");
  EXPECT_EQ(original.last_info->get(), R"({"addr":"a:1","usbipPort":3240})");
  EXPECT_EQ(original.pairing_code->take(), "123456");
  EXPECT_EQ(copy.pairing_code->get(), std::nullopt);  // taken out through the other copy

  // A receiver subscribed through one copy hears what another copy sends.
  auto page = original.events.subscribe();
  // send returns how many receivers got the event, here the single subscription made through the
  // other copy.
  EXPECT_EQ(copy.events.send(UiEvent{"info", "{}"}), 1u);
  EXPECT_EQ(std::string(page.try_recv().item->name), "info");
}

TEST(SharedStateRecord, HapticSlotCarriesACommandAndItsReply) {
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  // The slot holds the sending half, and the test keeps the receiving half as the attachment
  // would.
  auto [tx, rx] = async::Channel<HapticCommand>::make();
  state.haptic_tx->set(std::move(tx));

  // Each command carries a oneshot sender so the side that handles it can answer the caller.
  auto [reply_tx, reply_rx] = async::Oneshot<Result<std::string>>::make();
  HapticCommand command{"lm", "pulso", std::move(reply_tx), HapticCommand::KIND_VIBRATE, {}};
  auto sender = state.haptic_tx->get();
  ASSERT_TRUE(sender.has_value());
  EXPECT_TRUE(sender->send(std::move(command)));

  std::optional<HapticCommand> got;
  ASSERT_EQ(rx.try_recv(got), async::TryRecv::item);
  EXPECT_EQ(got->motor, "lm");
  EXPECT_EQ(got->pattern, "pulso");
  EXPECT_TRUE(got->reply.send(Result<std::string>(std::string("vibrando"))));

  // Emptying the slot and dropping the copy closes the queue for the attachment.
  state.haptic_tx->set(std::nullopt);
  // The queue reads as closed only once both the slot's sender and this fetched copy are gone.
  sender.reset();
  EXPECT_EQ(rx.try_recv(got), async::TryRecv::closed);
}

}  // namespace
}  // namespace tarvellon
