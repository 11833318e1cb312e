// The two halves of a NoiseStream in separate tasks on a two-thread runtime: bytes flow both
// ways at once and arrive intact and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "noise/link_params.hpp"
#include "noise/noise_stream.hpp"

namespace tarvellon::noise {
namespace {

using asio::use_awaitable;
using asio::ip::tcp;

// Runs the three XX messages directly between two states with random static keys and empty
// payloads, with no socket involved, and returns the initiator's and the responder's transport
// states.
std::pair<TransportState, TransportState> handshake_in_memory() {
  auto make = [](bool initiator) {
    HandshakeConfig cfg;
    cfg.protocol_name = PATTERN_XX;
    cfg.initiator = initiator;
    auto prologue = link_prologue(MODE_FIRST_CONTACT);
    cfg.prologue = prologue;
    EXPECT_TRUE(random_bytes(cfg.local_static.span()).ok());
    return std::move(HandshakeState::create(cfg)).value();
  };
  HandshakeState init = make(true), resp = make(false);
  // The order is fixed: the initiator writes the first and third messages and the responder writes
  // the second, each read at once by the other side.
  EXPECT_TRUE(resp.read_message(*init.write_message({})).ok());
  EXPECT_TRUE(init.read_message(*resp.write_message({})).ok());
  EXPECT_TRUE(resp.read_message(*init.write_message({})).ok());
  return {*init.into_transport(), *resp.into_transport()};
}

// A byte that depends on its position, so loss or reordering shows up: i = 1 gives 131, i = 2
// gives 262 truncated to 6, and i = 256 gives 33537, whose low byte is 1.
std::uint8_t pattern_byte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 131) ^ (i >> 8));
}

TEST(NoiseStreamHalves, ReadAndWriteInParallelFromTwoThreads) {
  asio::io_context io;
  // Port 0 lets the OS choose; a loopback connect completes into the listen backlog, so the
  // blocking connect can come before accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client_sock(io), server_sock(io);
  client_sock.connect(acceptor.local_endpoint());
  acceptor.accept(server_sock);
  auto [ti, tr] = handshake_in_memory();
  auto client = NoiseStream::create(std::move(client_sock), std::move(ti));
  auto server = NoiseStream::create(std::move(server_sock), std::move(tr));
  ASSERT_TRUE(client.ok() && server.ok());
  // split turns each stream into a read half and a write half, which separate coroutines then
  // drive at the same time.
  auto [c_read, c_write] = std::move(*client).split();
  auto [s_read, s_write] = std::move(*server).split();

  // Three million bytes is many times one Noise message, so framing and reassembly are exercised
  // heavily.
  constexpr std::size_t TOTAL = 3'000'000;
  std::atomic<int> finished{0};
  std::atomic<bool> client_ok{false}, server_ok{false};

  // The server echoes everything back through its own halves.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(20000);
        std::size_t echoed = 0;
        while (echoed < TOTAL) {
          std::size_t n = co_await s_read.async_read_some(asio::buffer(buf), use_awaitable);
          // Each chunk is written back in full before the next read, so the echo keeps the same
          // order.
          co_await asio::async_write(s_write, asio::buffer(buf.data(), n), use_awaitable);
          echoed += n;
        }
        server_ok = echoed == TOTAL;
        ++finished;
      },
      asio::detached);
  // The client writes in uneven pieces from one task...
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> data(TOTAL);
        for (std::size_t i = 0; i < TOTAL; ++i) data[i] = pattern_byte(i);
        std::size_t sent = 0, piece = 1;
        while (sent < TOTAL) {
          const std::size_t n = std::min(piece, TOTAL - sent);
          co_await asio::async_write(c_write, asio::buffer(data.data() + sent, n), use_awaitable);
          sent += n;
          // Piece sizes run 1, 8, 57, 400, 2801, 19608, 37254 and so on, below 100004, so writes
          // land on arbitrary message boundaries.
          piece = piece * 7 % 100003 + 1;
        }
        ++finished;
      },
      asio::detached);
  // ...and reads the echo from another.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(7000);
        std::size_t got = 0;
        bool same = true;
        while (got < TOTAL) {
          std::size_t n = co_await c_read.async_read_some(asio::buffer(buf), use_awaitable);
          // Once one byte differs, same stays false; each byte is checked against its absolute
          // position got + i.
          for (std::size_t i = 0; i < n; ++i) same = same && buf[i] == pattern_byte(got + i);
          got += n;
        }
        client_ok = same;
        ++finished;
      },
      asio::detached);

  // A second thread runs the same io_context, so handlers can run on two threads at once; each
  // run_for returns when the work is done or after 60 seconds.
  std::thread second([&] { io.run_for(std::chrono::seconds(60)); });
  io.run_for(std::chrono::seconds(60));
  second.join();
  // All three coroutines must have reached their end, not just stopped at the time limit.
  EXPECT_EQ(finished.load(), 3);
  EXPECT_TRUE(server_ok.load());
  EXPECT_TRUE(client_ok.load());
}

}  // namespace
}  // namespace tarvellon::noise
