// Several tasks on two threads sending tracked messages through one shared LinkWriter: every
// message arrives whole, every our_seq is used once, and each task's messages keep their order.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <map>
#include <set>
#include <vector>

#include "phone_link/server_link.hpp"
#include "support/async_run.hpp"
#include "wire/header.hpp"
#include "wire/le.hpp"
#include "wire/messages.hpp"

namespace tarvellon {
namespace {

using asio::ip::tcp;

constexpr std::uint32_t TASKS = 4;
// 4 tasks of 40 messages each make 160 messages, so with the counter starting at 1 the sequence
// numbers should run from 1 to 160.
constexpr std::uint32_t PER_TASK = 40;
// Large enough that one message takes several socket writes.
constexpr std::size_t PAYLOAD = 20000;

asio::awaitable<void> sender(SharedLinkWriter writer, std::uint32_t task) {
  for (std::uint32_t i = 0; i < PER_TASK; ++i) {
    // Every byte carries the task number and the first four bytes hold the message index, so a
    // message cut by another message's bytes shows up on the reader's side.
    std::vector<std::uint8_t> payload(PAYLOAD, static_cast<std::uint8_t>(task));
    wire::put_u32(payload, 0, i);
    // The guard is held across the whole send and released at the end of each iteration, which
    // keeps different senders' bytes apart on the socket.
    auto guard = co_await writer->lock();
    // The task number is passed as the last argument and read back below as header->arg.
    auto sent = co_await send_out_transfer(*guard, 1, payload, task);
    EXPECT_TRUE(sent.ok());
  }
}

asio::awaitable<std::vector<std::vector<std::uint8_t>>> read_bodies(FrameReader& reader,
                                                                    std::size_t count) {
  std::vector<std::vector<std::uint8_t>> out;
  while (out.size() < count) {
    auto frame = co_await read_wire_frame(reader);
    // Stops at the first failed frame, so a short result shows up in the size assertion.
    if (!frame) break;
    out.push_back(std::get<wire::ControlFrame>(*frame).body);
  }
  co_return out;
}

TEST(SharedLinkWriter, ConcurrentSendersNeverInterleave) {
  std::vector<std::vector<std::uint8_t>> bodies;
  ASSERT_TRUE(test::run_async(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the OS choose a free port.
        tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket near(ex);
        co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket far = co_await acceptor.async_accept(asio::use_awaitable);
        auto halves = split_stream(std::move(near));
        // SeqCounter(1) makes the first tracked message get our_seq 1, as the checks at the end
        // expect.
        auto shared = share_link_writer(LinkWriter{std::move(halves.writer), wire::SeqCounter(1)});
        auto peer = split_stream(std::move(far));
        for (std::uint32_t task = 1; task <= TASKS; ++task) {
          // With two threads running the context, the senders really do run at the same time.
          asio::co_spawn(ex, sender(shared, task), asio::detached);
        }
        // The reader's deadline and its read stay on one strand.
        bodies = co_await asio::co_spawn(asio::make_strand(ex),
                                         read_bodies(*peer.reader, TASKS * PER_TASK),
                                         asio::use_awaitable);
      },
      2, std::chrono::seconds(30)));

  ASSERT_EQ(bodies.size(), TASKS * PER_TASK);
  std::set<std::uint32_t> seqs;
  std::map<std::uint32_t, std::uint32_t> next_index;  // per task
  for (const auto& body : bodies) {
    constexpr std::size_t data_at = wire::MESSAGE_HEADER_LEN + wire::TRANSFER_HEAD_LEN;
    ASSERT_EQ(body.size(), data_at + PAYLOAD);
    auto header = wire::decode_header(body);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->kind, wire::MSG_TRANSFER);
    EXPECT_EQ(header->our_pointer, wire::pointer_for(header->our_seq));
    seqs.insert(header->our_seq);
    const std::uint32_t task = header->arg;
    // Whole: the payload is the task's own from first to last byte.
    EXPECT_EQ(wire::get_u32(body, data_at), next_index[task]++);
    for (std::size_t i = data_at + 4; i < body.size(); ++i) {
      ASSERT_EQ(body[i], task) << "byte " << i;
    }
  }
  EXPECT_EQ(seqs.size(), TASKS * PER_TASK);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), TASKS * PER_TASK);
}

}  // namespace
}  // namespace tarvellon
