// "/haptics", "/vibrate" and "/rumble" with a stand-in haptics task and local vibrator.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/log.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

using test::json_reply;

// What the stand-in haptics task does with each command it takes.
enum class Answer { info, error, drop };

class VibrationTest : public ::testing::Test {
 protected:
  // Clears the process-wide vibrator so that no vibrator left by an earlier test answers
  // "/haptics" or "/vibrate" here.
  void SetUp() override { LOCAL_VIBRATOR.set(nullptr); }
  // Resets both global hooks so the next test starts with no vibrator and no attachment, then
  // joins the answering thread so it cannot outlive the fixture whose mutex and vector it writes
  // to.
  void TearDown() override {
    LOCAL_VIBRATOR.set(nullptr);
    server_.state().haptic_tx->set(std::nullopt);
    if (task_.joinable()) task_.join();
  }

  // Attaches a channel and answers each of `answers` in turn on a thread of its own; the
  // commands taken are kept.
  void attach(std::vector<Answer> answers) {
    // The server keeps the sending end in its state, and the answering thread owns the receiving
    // end.
    auto [tx, rx] = async::Channel<HapticCommand>::make();
    server_.state().haptic_tx->set(tx);
    task_ = std::thread([this, answers, rx = std::move(rx)]() mutable {
      for (Answer a : answers) {
        std::optional<HapticCommand> cmd;
        // Polls every 2 ms and takes the next command only when an item arrives, so each answer in
        // turn goes to one request, in the order the requests are made.
        while (rx.try_recv(cmd) != async::TryRecv::item)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The reply carries either text or an Error; the first request shows text becoming
        // "ok":true with "info", and an Error becoming "ok":false with its message.
        if (a == Answer::info) cmd->reply.send(std::string("3 paquetes"));
        if (a == Answer::error) cmd->reply.send(Error("sin completar: tiempo agotado"));
        if (a == Answer::drop) {
          // Moves the reply sender into a local that is destroyed at the end of the block, so
          // nothing is sent and the server answers "sin respuesta del puente".
          auto unanswered = std::move(cmd->reply);
        }
        // The test body reads taken_ under the same mutex once the thread has been joined.
        std::lock_guard lock(mu_);
        taken_.push_back(std::move(*cmd));
      }
    });
  }

  void install_vibrator(std::function<Status(const std::string&, const std::string&)> fn) {
    // Wraps the function in a shared pointer to const and installs it as the one local vibrator
    // for the whole process.
    LOCAL_VIBRATOR.set(
        std::make_shared<const std::function<Status(const std::string&, const std::string&)>>(
            std::move(fn)));
  }

  test::UiServerFixture server_;
  std::thread task_;
  std::mutex mu_;
  std::vector<HapticCommand> taken_;
};

TEST_F(VibrationTest, BridgeAnswersAreTurnedIntoReplies) {
  // Six answers for the six requests below, each request taking the next one in order.
  attach({Answer::info, Answer::error, Answer::drop, Answer::info, Answer::error, Answer::drop});
  EXPECT_EQ(server_.get("/vibrate?motor=lm&pattern=pulso"),
            json_reply(R"({"ok":true,"via":"puente","info":"3 paquetes"})"));
  EXPECT_EQ(server_.get("/vibrate?motor=rt&pattern=r%C3%A1faga"),
            json_reply(R"({"ok":false,"error":"sin completar: tiempo agotado"})"));
  EXPECT_EQ(server_.get("/vibrate?motor=lt&pattern=suave"),
            json_reply(R"({"ok":false,"error":"sin respuesta del puente"})"));
  // Worked numbers from row four of want: lt=150 is stored as 100 and rt=-5 as 5, while the reply
  // is a bare {"ok":true} with no "via" or "info".
  EXPECT_EQ(server_.get("/rumble?lt=150&rt=-5"), json_reply(R"({"ok":true})"));
  EXPECT_EQ(server_.get("/rumble?lm=7"),
            json_reply(R"({"ok":false,"error":"sin completar: tiempo agotado"})"));
  // Even with no parameters, "/rumble" sends a command, with all four levels at zero.
  EXPECT_EQ(server_.get("/rumble"),
            json_reply(R"({"ok":false,"error":"sin respuesta del puente"})"));
  // Joining after the six answers means every command is in taken_ before it is read.
  task_.join();

  std::lock_guard lock(mu_);
  ASSERT_EQ(taken_.size(), 6u);
  struct Want {
    std::uint8_t kind;
    std::string motor, pattern;
    // The levels are in the order lt, rt, lm, rm, so lm=7 in row five lands third.
    std::array<std::uint8_t, 4> levels;
  } want[] = {
      {HapticCommand::KIND_VIBRATE, "lm", "pulso", {0, 0, 0, 0}},
      {HapticCommand::KIND_VIBRATE, "rt", "rC3A1faga", {0, 0, 0, 0}},  // filtered, not decoded
      {HapticCommand::KIND_VIBRATE, "lt", "suave", {0, 0, 0, 0}},
      {HapticCommand::KIND_RUMBLE, "", "", {100, 5, 0, 0}},
      {HapticCommand::KIND_RUMBLE, "", "", {0, 0, 7, 0}},
      {HapticCommand::KIND_RUMBLE, "", "", {0, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(taken_[i].kind, want[i].kind) << i;
    EXPECT_EQ(taken_[i].motor, want[i].motor) << i;
    EXPECT_EQ(taken_[i].pattern, want[i].pattern) << i;
    EXPECT_EQ(taken_[i].levels, want[i].levels) << i;
  }
}

TEST_F(VibrationTest, AttachmentThatEndedRefusesTheCommand) {
  auto [tx, rx] = async::Channel<HapticCommand>::make();
  server_.state().haptic_tx->set(tx);
  { auto gone = std::move(rx); }
  EXPECT_EQ(server_.get("/vibrate?motor=lm&pattern=pulso"),
            json_reply(R"({"ok":false,"error":"el adjunto terminó"})"));
  EXPECT_EQ(server_.get("/rumble?lt=1"),
            json_reply(R"({"ok":false,"error":"el adjunto terminó"})"));
}

// Unlike the previous test, the command is received here. The slot is then emptied and the reply
// is dropped unanswered, so the request gets "sin respuesta del puente" rather than "el adjunto
// terminó".
TEST_F(VibrationTest, AttachmentEndingWhileWaitingGivesNoAnswer) {
  auto [tx, rx] = async::Channel<HapticCommand>::make();
  server_.state().haptic_tx->set(tx);
  std::thread ender([this, rx = std::move(rx)]() mutable {
    std::optional<HapticCommand> cmd;
    while (rx.try_recv(cmd) == async::TryRecv::empty)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The attachment ends: its slot empties and the unanswered command goes with it.
    server_.state().haptic_tx->set(std::nullopt);
  });
  EXPECT_EQ(server_.get("/vibrate?motor=lm&pattern=fuerte"),
            json_reply(R"({"ok":false,"error":"sin respuesta del puente"})"));
  ender.join();
}

TEST_F(VibrationTest, HapticsViaBridgeSendsNothing) {
  auto [tx, rx] = async::Channel<HapticCommand>::make();
  server_.state().haptic_tx->set(tx);
  // Although the installed vibrator would fail, the attached bridge decides the "/haptics" answer.
  install_vibrator([](const std::string&, const std::string&) { return Status(Error("no")); });
  EXPECT_EQ(server_.get("/haptics"), json_reply(R"({"available":true,"via":"puente"})"));
  std::optional<HapticCommand> cmd;
  // An empty channel shows that the query queued no command for the bridge.
  EXPECT_EQ(rx.try_recv(cmd), async::TryRecv::empty);
}

TEST_F(VibrationTest, LocalGamepadServesHapticsAndVibrateButNotRumble) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  // The mutex guards calls, because the server invokes the vibrator off the test thread.
  install_vibrator([&](const std::string& motor, const std::string& pattern) -> Status {
    std::lock_guard lock(mu);
    calls.emplace_back(motor, pattern);
    // An Error that is returned and an exception that is thrown both become "ok":false with their
    // message, as the next requests check.
    if (pattern == "roto") return Error("mando desconectado");
    if (pattern == "explota") throw std::runtime_error("fallo interno");
    return Status();
  });
  EXPECT_EQ(server_.get("/haptics"), json_reply(R"({"available":true,"via":"windows"})"));
  EXPECT_EQ(server_.get("/vibrate?motor=lm&pattern=pulso"),
            json_reply(R"({"ok":true,"via":"windows"})"));
  EXPECT_TRUE(recent_log().back().ends_with("háptica (Windows): motor lm, patrón pulso"));
  EXPECT_EQ(server_.get("/vibrate?motor=rm&pattern=roto"),
            json_reply(R"({"ok":false,"error":"mando desconectado"})"));
  EXPECT_TRUE(recent_log().back().ends_with("háptica (Windows): falló: mando desconectado"));
  EXPECT_EQ(server_.get("/vibrate?motor=rm&pattern=explota"),
            json_reply(R"({"ok":false,"error":"fallo interno"})"));
  // "/rumble" has no local path: it is refused, and the calls list shows the vibrator was never
  // invoked for it.
  EXPECT_EQ(server_.get("/rumble?lt=50"),
            json_reply(R"({"ok":false,"error":"sin mando adjunto"})"));
  std::lock_guard lock(mu);
  // The first entry comes from "/haptics", which calls the vibrator with motor "probe" and an
  // empty pattern.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"probe", ""}, {"lm", "pulso"}, {"rm", "roto"}, {"rm", "explota"}}));
}

TEST_F(VibrationTest, HapticsReportsWhyTheLocalGamepadCannotVibrate) {
  install_vibrator([](const std::string&, const std::string&) -> Status {
    return Error("ningún mando con vibración");
  });
  EXPECT_EQ(server_.get("/haptics"),
            json_reply(R"({"available":false,"reason":"ningún mando con vibración"})"));
  // An exception's what() becomes the reason, and its quotes come out escaped as \" in the JSON.
  install_vibrator([](const std::string&, const std::string&) -> Status {
    throw std::runtime_error("evdev \"roto\"");
  });
  EXPECT_EQ(server_.get("/haptics"),
            json_reply(R"({"available":false,"reason":"evdev \"roto\""})"));
}

}  // namespace
}  // namespace tarvellon
