#include "host/socket_io.hpp"

#include <gtest/gtest.h>

#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "support/loopback.hpp"
namespace tarvellon {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

struct Loopback : test::LoopbackPair {
  // Runs what is queued and lets the reactor see whatever arrived, with no read waiting on
  // `near`.
  void settle() {
    asio::steady_timer t(ctx, milliseconds(30));
    t.async_wait([](std::error_code) {});
    ctx.run();
    ctx.restart();
  }
};

asio::awaitable<void> pause(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::string text_of(const Bytes& b, std::size_t n) {
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// When the second piece arrives relative to the read that asks for it. A read after a short one
// goes to the reactor without trying the socket first, so a piece that came in between must still
// be delivered, as must one that comes while the read waits.
TEST(BufferedReceiver, PiecesAfterAShortReadArriveWhateverTheTiming) {
  enum class When { before_first_read, between_reads_seen_by_reactor, while_waiting };
  const struct {
    const char* name;
    When when;
  } cases[] = {
      {"both pieces before the first read", When::before_first_read},
      {"second piece between the reads, already reported", When::between_reads_seen_by_reactor},
      {"second piece while the read waits", When::while_waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    BufferedReceiver rx;
    std::string got;
    lb.send("head");
    if (c.when == When::before_first_read) lb.send("tail!");
    auto first = asio::co_spawn(
        lb.ctx,
        [&]() -> asio::awaitable<IoOutcome> {
          Bytes b(4);
          const IoOutcome r = co_await rx.read_exact(lb.near, asio::buffer(b));
          got += text_of(b, r.n);
          co_return r;
        },
        asio::use_future);
    lb.settle();
    ASSERT_FALSE(first.get().ec);
    if (c.when == When::between_reads_seen_by_reactor) {
      lb.send("tail!");
      lb.settle();
    }
    auto second = asio::co_spawn(
        lb.ctx,
        [&]() -> asio::awaitable<IoOutcome> {
          if (c.when == When::while_waiting) {
            asio::co_spawn(
                lb.ctx,
                [&]() -> asio::awaitable<void> {
                  co_await pause(milliseconds(20));
                  lb.send("tail!");
                },
                asio::detached);
          }
          Bytes b(5);
          const IoOutcome r = co_await rx.read_exact(lb.near, asio::buffer(b));
          got += text_of(b, r.n);
          co_return r;
        },
        asio::use_future);
    lb.ctx.run_for(std::chrono::seconds(5));
    // The future is fulfilled from the system executor, a moment after the task ends.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    const IoOutcome r = second.get();
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(got, "headtail!");
  }
}

// The end of the stream and a stop each end a read that waits after a short one; a read at
// least as large as the read-ahead buffer gets the bytes straight.
TEST(BufferedReceiver, WaitingReadEndsOnEofStopOrData) {
  enum class Then { close, stop, big_write };
  const struct {
    const char* name;
    Then then;
    std::error_code ec;
    std::size_t n;
  } cases[] = {
      {"peer closes", Then::close, asio::error::eof, 0},
      {"stop emitted", Then::stop, asio::error::operation_aborted, 0},
      {"large read", Then::big_write, {}, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    BufferedReceiver rx;
    asio::cancellation_signal stop;
    lb.send("x");
    Bytes big(64 * 1024);
    auto done = asio::co_spawn(
        lb.ctx,
        [&]() -> asio::awaitable<IoOutcome> {
          Bytes one(1);
          const IoOutcome first = co_await rx.read_some(lb.near, asio::buffer(one));
          if (first.ec || first.n != 1) co_return IoOutcome{first.ec, 99};
          asio::co_spawn(
              lb.ctx,
              [&]() -> asio::awaitable<void> {
                co_await pause(milliseconds(20));
                if (c.then == Then::close) lb.far.shutdown(tcp::socket::shutdown_send);
                if (c.then == Then::stop) stop.emit(asio::cancellation_type::terminal);
                if (c.then == Then::big_write) {
                  const Bytes payload(40000, 0x7E);
                  asio::write(lb.far, asio::buffer(payload));
                }
              },
              asio::detached);
          if (c.then == Then::big_write) {
            std::size_t total = 0;
            while (total < 40000) {
              const IoOutcome r = co_await rx.read_some(
                  lb.near, asio::buffer(big.data() + total, big.size() - total));
              if (r.ec) co_return IoOutcome{r.ec, total};
              total += r.n;
            }
            co_return IoOutcome{{}, total};
          }
          co_return co_await rx.read_some(lb.near, asio::buffer(one), stop.slot());
        },
        asio::use_future);
    lb.ctx.run_for(std::chrono::seconds(5));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    const IoOutcome r = done.get();
    EXPECT_EQ(r.ec, c.ec) << r.ec.message();
    EXPECT_EQ(r.n, c.n);
    if (c.then == Then::big_write) {
      EXPECT_EQ(big[39999], 0x7E);
    }
  }
}

}  // namespace
}  // namespace tarvellon
