// The whole relay on two worker threads, the attachment on a strand of its own as the program
// runs it: a driver that pipelines thousands of submits (and some unlinks) against a phone that
// completes every transfer the moment it reads it. A completion looked up before its transfer
// was registered would be lost and the driver would wait for it forever.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "relay_fixtures.hpp"
#include "runtime/attached_device.hpp"
#include "support/async_run.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// 3000 pipelined submits, each with its own seqnum from 1 to 3000, so every reply can be checked
// against exactly one transfer.
constexpr std::uint32_t kTransfers = 3000;
// Every 97th submit is followed at once by an unlink of it: 3000 / 97 leaves 30 unlinks (97 × 30 =
// 2910, 97 × 31 = 3007 is past the end).
constexpr std::uint32_t kUnlinkEvery = 97;

// The link's write half, pausing after some writes as a loaded link does: a completion then
// arrives while its transfer's send has not returned yet.
class PausingWriter final : public FrameWriter {
 public:
  // Wraps the link's real write half; every call still reaches it, and only the timing changes.
  explicit PausingWriter(std::unique_ptr<FrameWriter> inner) : inner_(std::move(inner)) {}
  // The pause comes after the inner write has returned, so the bytes are already on the socket:
  // the phone can read the transfer and answer while the relay is still suspended in this send.
  asio::awaitable<IoOutcome> write_some(std::span<const std::uint8_t> from) override {
    IoOutcome out = co_await inner_->write_some(from);
    // Every 8th write waits 1 ms, which is often enough across 3000 transfers to open that window
    // many times.
    if (++writes_ % 8 == 0) co_await test::sleep_for(1ms);
    co_return out;
  }
  std::error_code shutdown_send() override { return inner_->shutdown_send(); }

 private:
  std::unique_ptr<FrameWriter> inner_;
  std::uint64_t writes_ = 0;
};

// Requested length of each submit, from 4 to 63 bytes: seqnum 1 asks for 5, 59 for 63, 60 for 4.
// The phone answers with exactly this many bytes, and driver_reads checks the length it gets back.
std::size_t length_for(std::uint32_t seqnum) {
  return 4 + seqnum % 60;
}

// Written only by driver_reads on the driver strand, and read by the test after both worker
// threads have joined.
struct DriverTally {
  // A map instead of a set, so a seqnum answered twice shows up as a count above 1.
  std::map<std::uint32_t, int> replies;  // seqnum -> RET_SUBMITs
  int unlink_replies = 0;
  int wrong_length = 0;
  int malformed = 0;
};

// The phone: every MSG_TRANSFER is completed at once with as many bytes as it asked for.
asio::awaitable<void> phone(asio::ip::tcp::socket& s) {
  // Runs until read_frame yields nothing, either because the phone socket was closed or because 10
  // s passed with no frame.
  for (;;) {
    auto frame = co_await test::read_frame(s, 10s);
    if (!frame) co_return;
    auto* c = std::get_if<wire::ControlFrame>(&*frame);
    // Frames that are not transfer messages are skipped, so the loop only answers transfers.
    if (c == nullptr || c->body.empty() || c->body[0] != wire::MSG_TRANSFER) continue;
    auto m = wire::decode_transfer(c->body);
    // Every data byte equals the requested length (at most 63, so it fits in a byte), which lets
    // the driver check both size and content.
    const Bytes data(m->length, static_cast<std::uint8_t>(m->length));
    // The pointer the relay put in the transfer's header is echoed back with status 0; the relay
    // uses it to find the pending transfer.
    const Bytes done = wire::build_transfer_data(m->header.our_pointer, 0, data);
    co_await test::send_control(s, done);
  }
}

// Piles commands into bursts of just over 4096 bytes before each write, so the relay reads many
// submits at once and pipelines them.
asio::awaitable<void> driver_writes(asio::ip::tcp::socket& s) {
  Bytes burst;
  for (std::uint32_t seqnum = 1; seqnum <= kTransfers; ++seqnum) {
    // submit(seqnum, direction 1, ep 1, length): an IN transfer on endpoint 1.
    burst = test::concat(std::move(burst),
                         test::submit(seqnum, 1, 1, static_cast<std::int32_t>(length_for(seqnum))));
    // The unlink's own seqnum is 100000 + victim, so it can never collide with a submit seqnum
    // (1..3000).
    if (seqnum % kUnlinkEvery == 0)
      burst = test::concat(std::move(burst), test::unlink_cmd(100000 + seqnum, seqnum));
    // The seqnum == kTransfers check flushes the last, shorter burst, which would otherwise never
    // be sent.
    if (burst.size() > 4096 || seqnum == kTransfers) {
      co_await test::write_bytes(s, burst);
      burst.clear();
    }
  }
}

// Reads 48-byte USB/IP headers until every submit and all 30 unlinks have a reply, or until a read
// fails or times out.
asio::awaitable<void> driver_reads(asio::ip::tcp::socket& s, DriverTally& tally) {
  // 3000 / 97 = 30, the number of unlink commands driver_writes sends.
  const int expected_unlinks = static_cast<int>(kTransfers / kUnlinkEvery);
  while (tally.replies.size() < kTransfers || tally.unlink_replies < expected_unlinks) {
    auto head = co_await test::read_exact(s, 48, 10s);
    if (!head) co_return;
    // Only the low byte of the big-endian command word is read; the other three bytes are zero for
    // command values this small.
    const std::uint32_t command = (*head)[3];
    const std::uint32_t seqnum = (std::uint32_t{(*head)[4]} << 24) |
                                 (std::uint32_t{(*head)[5]} << 16) |
                                 (std::uint32_t{(*head)[6]} << 8) | (*head)[7];
    // Command 4 is an unlink reply; it carries no data, so the next header follows right away.
    if (command == 4) {
      ++tally.unlink_replies;
      continue;
    }
    // Any other command means the stream can no longer be framed, so reading stops and the count
    // of replies falls short.
    if (command != 3) {
      ++tally.malformed;
      co_return;
    }
    // actual_length is the seventh header word, at bytes 24..27, big-endian.
    const std::size_t actual = (std::size_t{(*head)[24]} << 24) | (std::size_t{(*head)[25]} << 16) |
                               (std::size_t{(*head)[26]} << 8) | (*head)[27];
    auto data = co_await test::read_exact(s, actual, 10s);
    if (!data) co_return;
    // A wrong size or wrong content is counted, but the loop goes on, because exactly `actual`
    // bytes were consumed and the stream is still aligned.
    if (actual != length_for(seqnum) || *data != Bytes(actual, static_cast<std::uint8_t>(actual))) {
      ++tally.wrong_length;
    }
    ++tally.replies[seqnum];
  }
}

// Wraps run_attached_device so co_spawn can hand its result to the test's completion handler.
asio::awaitable<std::optional<Result<AttachEnd>>> attach(asio::ip::tcp::socket driver,
                                                         std::unique_ptr<FrameReader> reader,
                                                         SharedLinkWriter writer,
                                                         SharedState state) {
  co_return co_await run_attached_device(std::move(driver), std::move(reader), std::move(writer),
                                         0x1001, RECONNECT_SEQ.load(), std::move(state));
}

// Three strands on one io_context run by two threads, so the session, the phone and the driver can
// run at the same time as each other.
TEST(RelayConcurrency, EveryTransferIsAnsweredOnceUnderItsOwnSeqnum) {
  asio::io_context ctx;
  auto session_strand = asio::make_strand(ctx);
  auto phone_strand = asio::make_strand(ctx);
  auto driver_strand = asio::make_strand(ctx);

  DriverTally tally;
  // Set only as the last step of body; if run_for's 60 s expire first, the ASSERT on it fails.
  std::atomic<bool> done{false};
  std::optional<Result<AttachEnd>> end;

  auto body = [&]() -> asio::awaitable<void> {
    test::SocketPair driver = co_await test::socket_pair();
    test::SocketPair link_sockets = co_await test::socket_pair();
    FrameHalves halves = split_stream(std::move(link_sockets.ours));
    // Built the same way as link_pair, except that the write half is wrapped in PausingWriter.
    test::LinkPair link{
        std::move(halves.reader),
        share_link_writer(LinkWriter{std::make_unique<PausingWriter>(std::move(halves.writer)),
                                     wire::SeqCounter(1)}),
        std::move(link_sockets.peer)};
    SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);

    // Completions run on the executor of the coroutine that awaits them: each side on its strand.
    asio::co_spawn(phone_strand, phone(link.phone), asio::detached);
    // Shared between the completion handler and the polling loop below, which waits for it to
    // become non-zero.
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto on_end = [&end, finished](std::exception_ptr, std::optional<Result<AttachEnd>> r) {
      end = std::move(*r);
      ++*finished;
    };
    asio::co_spawn(session_strand,
                   attach(std::move(driver.ours), std::move(link.reader), link.writer, state),
                   on_end);
    // Writes and reads share the driver strand, so their handlers on the one socket never run at
    // once.
    asio::co_spawn(driver_strand, driver_writes(driver.peer), asio::detached);
    // use_awaitable lets body suspend until every reply has been read.
    auto reads =
        asio::co_spawn(driver_strand, driver_reads(driver.peer, tally), asio::use_awaitable);
    co_await std::move(reads);
    // The close runs on the driver strand, where the socket's other handlers run; ending the
    // driver's stream should end the session with Driver as the reason.
    asio::post(driver_strand, [&driver] { driver.peer.close(); });
    // Waits up to 500 × 10 ms = 5 s for the session to report its end.
    for (int i = 0; i < 500 && finished->load() == 0; ++i) co_await test::sleep_for(10ms);
    // Closing the phone's socket ends phone()'s read loop.
    asio::post(phone_strand, [&link] { link.phone.close(); });
    co_await test::sleep_for(50ms);
    done = true;
  };
  // Any exception from body is rethrown; ctx.stop() lets both run_for calls return without waiting
  // out the 60 s.
  asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ctx.stop();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ctx.run_for(60s); });
  for (auto& w : workers) w.join();

  ASSERT_TRUE(done.load());
  EXPECT_EQ(tally.replies.size(), kTransfers);
  int duplicates = 0;
  // A seqnum answered once adds 0, twice adds 1, so any repeat makes the sum non-zero.
  for (const auto& [seqnum, n] : tally.replies) duplicates += n - 1;
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(tally.unlink_replies, static_cast<int>(kTransfers / kUnlinkEvery));
  EXPECT_EQ(tally.wrong_length, 0);
  EXPECT_EQ(tally.malformed, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(attach_result_debug(*end), "Ok(Driver)");
}

}  // namespace
}  // namespace tarvellon
