#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <map>
#include <thread>
#include <variant>
#include <vector>

#include "client-vh/runtime/haptics_fakes.hpp"
#include "host/async/oneshot.hpp"
#include "host/runtime.hpp"
#include "runtime/haptics.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using ReplyRx = async::Oneshot<Result<std::string>>::Receiver;

constexpr std::uint32_t TOKEN = 0x77;

// The reply, or nothing when none came within `limit` (or the sender was dropped unanswered).
asio::awaitable<std::optional<Result<std::string>>> reply_within(ReplyRx& rx,
                                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  co_return std::nullopt;
}

// Commands and requests pushed from two other threads while the task waits on both queues, on a
// strand of a two-thread context as an attachment's tasks run: every command is answered once and
// every request gets exactly one last report, whichever queue wins each race.
TEST(HapticsConcurrency, RacingQueuesLoseNothing) {
  constexpr int COMMANDS = 150;
  constexpr int REQUESTS = 150;
  test::FakeAttachment att;
  auto [command_tx, command_rx] = async::Channel<HapticCommand>::make();
  auto [request_tx, request_rx] = async::Channel<HapticRequest>::make();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::atomic<bool> task_done{false};
  HapticsLink link = att.link();
  // The task waits on both queues at once; the two waits run on its executor, which must then
  // be a strand (Asio's wait-for-either is not safe on a bare multi-threaded context).
  asio::co_spawn(asio::make_strand(io),
                 haptics_task(std::move(command_rx), std::move(request_rx), link, att.state, TOKEN),
                 [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   task_done = true;
                 });
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });

  std::vector<ReplyRx> replies;
  std::thread commands([&] {
    for (int i = 0; i < COMMANDS; ++i) {
      auto [tx, rx] = async::Oneshot<Result<std::string>>::make();
      if (i % 3 == 0) {
        command_tx.send(
            HapticCommand{"lm", "rafaga", std::move(tx), HapticCommand::KIND_VIBRATE, {}});
      } else {
        const auto level = static_cast<std::uint8_t>(i % 101);
        command_tx.send(
            HapticCommand{"", "", std::move(tx), HapticCommand::KIND_RUMBLE, {level, 0, 0, 0}});
      }
      replies.push_back(std::move(rx));
      if (i % 10 == 0) std::this_thread::yield();
    }
  });
  std::thread requests([&] {
    for (int i = 0; i < REQUESTS; ++i) {
      HapticRequest r;
      r.token = TOKEN;
      r.id = static_cast<std::uint32_t>(i);
      r.levels = {0, 0, 10, 10};
      r.mask = 0x03;
      r.mode = i % 4 == 0 ? 0 : 1;
      request_tx.send(r);
      if (i % 10 == 0) std::this_thread::yield();
    }
  });
  commands.join();
  requests.join();

  int answered = 0;
  for (auto& rx : replies) {
    auto r = block_on(reply_within(rx, 10s));
    if (r) ++answered;
  }
  EXPECT_EQ(answered, COMMANDS);

  auto last_reports = [&] {
    std::map<std::uint32_t, int> lasts;
    for (const auto& report : att.server->reports())
      if (report.last) ++lasts[report.request_id];
    return lasts;
  };
  for (int i = 0; i < 10'000 && static_cast<int>(last_reports().size()) < REQUESTS; ++i)
    std::this_thread::sleep_for(1ms);
  auto lasts = last_reports();
  EXPECT_EQ(static_cast<int>(lasts.size()), REQUESTS);
  for (const auto& [id, n] : lasts) EXPECT_EQ(n, 1) << id;

  // Closing a queue ends the task.
  { auto closing = std::move(command_tx); }
  for (int i = 0; i < 10'000 && !task_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(task_done);
  { auto closing = std::move(request_tx); }
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace tarvellon
