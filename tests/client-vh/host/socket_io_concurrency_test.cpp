#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/socket_io.hpp"
#include "support/loopback.hpp"
namespace tarvellon {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

using Loopback = test::LoopbackPair;

// A read that waited resumes on its task's own executor (a strand here, with two threads running
// the context), never on whichever thread the reactor ran.
TEST(BufferedReceiver, WaitedReadResumesOnTheTasksStrand) {
  Loopback lb;
  auto strand = asio::make_strand(lb.ctx);
  BufferedReceiver rx;
  lb.send("a");
  auto work = asio::make_work_guard(lb.ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { lb.ctx.run(); });
  auto on_strand = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<int> {
        int on = 0;
        Bytes one(1);
        for (int i = 0; i < 20; ++i) {
          const IoOutcome r = co_await rx.read_some(lb.near, asio::buffer(one));
          if (r.ec) co_return -1;
          if (strand.running_in_this_thread()) ++on;
          asio::post(lb.ctx, [&lb] { lb.send("b"); });
        }
        co_return on;
      },
      asio::use_future);
  const int on = on_strand.get();
  work.reset();
  lb.ctx.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(on, 20);
}

}  // namespace
}  // namespace tarvellon
