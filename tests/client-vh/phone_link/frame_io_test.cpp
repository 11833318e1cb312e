/*
 * Checks the phone link's frame layer over a real loopback TCP pair: read_wire_frame and
 * FrameStream rebuild frames from bytes that the far socket sends in timed pieces, and
 * write_wire_frame encodes them through a FrameWriter. Most tests build a Loopback, split the near
 * socket into reader and writer halves with split_stream, spawn trickle on the far socket and run
 * a reader coroutine on the shared io_context until no work is left. The shared `stop` flag lets
 * read_frames end trickle once the wanted frames arrived or one failed, so that the context can
 * run dry and return. Small FrameReader and FrameWriter subclasses reach the deadline and
 * partial-write paths without a socket.
 */
#include "phone_link/frame_io.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "noise/noise_stream.hpp"
#include "support/async_run.hpp"
#include "support/loopback.hpp"
#include "usbip-protocol/wire/hex.hpp"
#include "wire/messages.hpp"
namespace tarvellon {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using test::hex;

// `near` is the link under test, `far` plays the phone.
struct Loopback : test::LoopbackPair {
  // Runs `task` and everything else queued until the context has no more work.
  template <class T>
  T run(asio::awaitable<T> task) {
    // co_spawn's future needs a default-constructible value.
    auto result = asio::co_spawn(ctx, as_optional(std::move(task)), asio::use_future);
    // ctx.run() returns only once no handler is pending, so every spawned trickle must have
    // finished or seen `stop` first; restart lets the same context run again in a later call.
    ctx.run();
    ctx.restart();
    // The optional is engaged whenever the task returned normally; get rethrows any exception the
    // task raised.
    return std::move(*result.get());
  }

  // Awaits the task inside a new coroutine and returns its value as an engaged optional.
  template <class T>
  static asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
};

// Writes `bytes` in pieces of `piece` bytes with `gap` between them, until done or `stop`.
asio::awaitable<void> trickle(tcp::socket& s, Bytes bytes, std::size_t piece, milliseconds gap,
                              std::shared_ptr<bool> stop, bool close_after) {
  // The timer uses the coroutine's own executor, so the gaps run on the same io_context as the
  // socket writes.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // `stop` is checked only between pieces, so a piece that is already being written still
  // completes.
  for (std::size_t at = 0; at < bytes.size() && !*stop; at += piece) {
    // With piece = 3 and 10 bytes, the writes are 3, 3, 3 and then 1 byte.
    const std::size_t n = std::min(piece, bytes.size() - at);
    co_await asio::async_write(s, asio::buffer(bytes.data() + at, n), asio::use_awaitable);
    // A gap also follows the last piece, so trickle ends at least `gap` after the final byte.
    timer.expires_after(gap);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Half-closing makes the reader meet end of file after the last byte; left open, the reader has
  // to fail on its own, either by the size check or by the budget.
  if (close_after) s.shutdown(tcp::socket::shutdown_send);
}

// Reads frames until `count` arrived or one failed; then sets `stop`.
asio::awaitable<std::vector<Result<wire::WireFrame>>> read_frames(
    FrameReader& reader, std::size_t count, std::chrono::steady_clock::duration budget,
    std::shared_ptr<bool> stop) {
  std::vector<Result<wire::WireFrame>> out;
  // When this loop ends, the shared flag is raised, so trickle leaves its loop after its current
  // gap and ctx.run can return.
  while (out.size() < count) {
    // Each call is given the whole budget afresh; the loop itself keeps no time.
    out.push_back(co_await read_wire_frame(reader, budget));
    // Stops at the first failure, so the result holds at most one error, and that error is last.
    if (!out.back().ok()) break;
  }
  *stop = true;
  co_return out;
}

// Wraps a frame read the same way Loopback::as_optional does, for the co_spawn with a
// cancellation-bound as_tuple token in cancelled_read.
asio::awaitable<std::optional<Result<wire::WireFrame>>> as_optional_frame(
    asio::awaitable<Result<wire::WireFrame>> task) {
  co_return co_await std::move(task);
}

// Asio's own end-of-file message, so the expectations follow whatever text the platform gives it.
std::string eof_text() {
  return asio::error::make_error_code(asio::error::eof).message();
}

TEST(ReadWireFrame, AssemblesFramesDeliveredInPieces) {
  // Covers both frame kinds and a control frame with an empty body.
  const std::vector<wire::WireFrame> frames = {
      wire::ControlFrame{wire::build_heartbeat()},
      wire::RecordFrame{572, hex("0102030405060708090A")},
      wire::ControlFrame{},
      wire::ControlFrame{wire::build_ping(hex("DEADBEEF"))},
  };
  Bytes stream;
  for (const auto& f : frames) {
    auto bytes = wire::encode_frame(f);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // Byte by byte, three-byte pieces that cut heads and bodies at shifting offsets, and the whole
  // stream in one write.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    // A fresh Loopback for each piece size keeps one run's leftover bytes out of the next run.
    Loopback link;
    auto halves = split_stream(std::move(link.near));
    auto stop = std::make_shared<bool>(false);
    asio::co_spawn(link.ctx, trickle(link.far, stream, piece, milliseconds(1), stop, false),
                   asio::detached);
    auto got = link.run(read_frames(*halves.reader, frames.size(), FRAME_SILENCE_BUDGET, stop));
    ASSERT_EQ(got.size(), frames.size()) << "piece " << piece;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(got[i].ok()) << got[i].error().text();
      EXPECT_EQ(*got[i], frames[i]) << "piece " << piece << " frame " << i;
    }
  }
}

TEST(ReadWireFrame, FailureTexts) {
  // `sent` is hex and `close` makes the far side half-close after it. An end before any byte
  // reports Asio's plain end of file, an end partway through a frame reports early eof, and the
  // last two cases must fail on the declared size alone while the link stays open.
  struct Case {
    const char* name;
    const char* sent;
    bool close;
    std::string want;
  } cases[] = {
      {"end before any byte", "", true, eof_text()},
      {"end after 6 head bytes", "00000000 0400", true, eof_text()},
      {"end inside the body", "00000000 04000000 0B00", true, "early eof"},
      {"end inside a record body", "05000000 3C020000 01", true, "early eof"},
      {"oversized control body, link left open", "00000000 01000001", false,
       "control body 16777217 exceeds MAX_BODY"},
      {"oversized record, link left open", "01000001 3C020000", false,
       "record content 16777217 exceeds MAX_BODY"},
  };
  for (const auto& c : cases) {
    Loopback link;
    auto halves = split_stream(std::move(link.near));
    auto stop = std::make_shared<bool>(false);
    // 64-byte pieces deliver each case's few bytes in a single write.
    asio::co_spawn(link.ctx, trickle(link.far, hex(c.sent), 64, milliseconds(1), stop, c.close),
                   asio::detached);
    // Asks for one frame; each case must turn that one read into a failure.
    auto got = link.run(read_frames(*halves.reader, 1, FRAME_SILENCE_BUDGET, stop));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_FALSE(got[0].ok()) << c.name;
    EXPECT_EQ(got[0].error().text(), c.want) << c.name;
  }
}

TEST(ReadWireFrame, BudgetCoversTheWholeFrame) {
  // The expected text names 10 s, while this test passes its own 150 ms budget, so the message
  // comes out the same whatever budget is used.
  static_assert(FRAME_SILENCE_BUDGET == std::chrono::seconds(10));
  const auto budget = milliseconds(150);
  struct Case {
    const char* name;
    Bytes sent;
    std::size_t piece;
  } cases[] = {
      {"silent link", {}, 1},
      {"head only", hex("00000000 28000000"), 8},
      // One byte every 10 ms: bytes keep arriving, the 40-byte body is not complete in time.
      {"body still incomplete", wire::encode_control_frame(Bytes(40, 0x0B)), 1},
  };
  // At one byte per 10 ms, the 40 body bytes alone need at least 400 ms, well past the 150 ms
  // budget. The head-only case sends its 8 bytes at once and then stays silent.
  for (const auto& c : cases) {
    Loopback link;
    auto halves = split_stream(std::move(link.near));
    auto stop = std::make_shared<bool>(false);
    asio::co_spawn(link.ctx, trickle(link.far, c.sent, c.piece, milliseconds(10), stop, false),
                   asio::detached);
    auto got = link.run(read_frames(*halves.reader, 1, budget, stop));
    ASSERT_FALSE(got[0].ok()) << c.name;
    EXPECT_EQ(got[0].error().text(), "servidor mudo 10 s (sin su reloj de 1 Hz): enlace caído")
        << c.name;
  }
}

TEST(ReadWireFrame, ReadsTheNextFrameAfterOneThatFitInTheBudget) {
  Loopback link;
  auto halves = split_stream(std::move(link.near));
  auto stop = std::make_shared<bool>(false);
  // Each frame arrives whole; the budget runs per frame, not per link.
  Bytes stream;
  for (int i = 0; i < 5; ++i) {
    auto f = wire::encode_control_frame(wire::build_heartbeat());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Five frames 200 ms apart take longer than one budget; each frame alone has ample slack, so a
  // loaded machine does not make a frame late.
  asio::co_spawn(link.ctx, trickle(link.far, stream, 41, milliseconds(200), stop, false),
                 asio::detached);
  // Four 200 ms gaps make about 800 ms from the first frame to the last, more than the 700 ms
  // budget, so this passes only if the deadline restarts for each frame. Each 41-byte piece is one
  // whole heartbeat frame.
  auto got = link.run(read_frames(*halves.reader, 5, milliseconds(700), stop));
  ASSERT_EQ(got.size(), 5u);
  for (const auto& r : got) EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
}

// Reads `count` frames from one stream, then one more.
asio::awaitable<std::vector<Result<wire::WireFrame>>> stream_frames(
    FrameReader& reader, std::size_t count, std::chrono::steady_clock::duration budget) {
  // One FrameStream serves every call to next, so its single timer spans all the frames read here.
  FrameStream frames(reader, budget);
  std::vector<Result<wire::WireFrame>> out;
  // The bound is <= so that one read beyond `count` is made, and the last element records what
  // ended the stream.
  for (std::size_t i = 0; i <= count; ++i) {
    out.push_back(co_await frames.next());
    if (!out.back().ok()) break;
  }
  co_return out;
}

TEST(FrameStream, EachFrameHasItsOwnBudgetAndSilenceStillEndsTheStream) {
  Loopback link;
  auto halves = split_stream(std::move(link.near));
  auto stop = std::make_shared<bool>(false);
  Bytes stream;
  for (int i = 0; i < 6; ++i) {
    auto f = wire::encode_control_frame(wire::build_ping(Bytes{static_cast<std::uint8_t>(i)}));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // All six pings carry a one-byte payload, so their frames are the same length and each frame_len
  // piece is exactly one frame.
  const std::size_t frame_len = stream.size() / 6;
  // Six frames 600 ms apart span more than two budgets of 1500 ms, so the stream's one timer
  // fires while frames that are not late are being read; then the link falls silent. Each frame
  // has 900 ms to spare, which a loaded machine's pauses stay within.
  asio::co_spawn(link.ctx, trickle(link.far, stream, frame_len, milliseconds(600), stop, false),
                 asio::detached);
  // trickle stops by itself after the sixth piece; the seventh call to next then meets only
  // silence.
  auto got = link.run(stream_frames(*halves.reader, 6, milliseconds(1500)));
  // Six frames and then the silence failure.
  ASSERT_EQ(got.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().text();
    EXPECT_EQ(std::get<wire::ControlFrame>(*got[i]).body,
              wire::build_ping(Bytes{static_cast<std::uint8_t>(i)}));
  }
  ASSERT_FALSE(got[6].ok());
  EXPECT_EQ(got[6].error().text(), wire::silence_text());
}

// A reader whose wait misses the first stop, as a read does that is between two socket waits
// when the stop comes: it waits again, bound to the same stop signal.
class MissesTheFirstStop final : public FrameReader {
 public:
  // Fails at once with operation_not_supported; only read_some_until is built to wait.
  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t>) override {
    co_return IoOutcome{asio::error::operation_not_supported, 0};
  }
  // Waits on a timer an hour away. The first wake-up, whatever its cause, is ignored and a new
  // wait is bound to the same slot, so only a second emission on that slot ends the read.
  asio::awaitable<IoOutcome> read_some_until(std::span<std::uint8_t>,
                                             asio::cancellation_slot stop) override {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    for (int wait = 0;; ++wait) {
      // A new token is bound on each round because a slot holds one handler at a time and the
      // previous wait has already completed.
      auto token =
          asio::bind_cancellation_slot(stop, asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec] = co_await never.async_wait(std::move(token));
      // Returns the second wait's error code, such as operation_aborted, with zero bytes read.
      if (wait > 0) co_return IoOutcome{ec, 0};
    }
  }
};

TEST(FrameStream, ALateFrameIsStoppedEvenWhenItsReadMissedTheFirstStop) {
  MissesTheFirstStop reader;
  std::optional<std::string> error;
  const bool ended = test::run_async(
      [&]() -> asio::awaitable<void> {
        FrameStream frames(reader, milliseconds(100));
        auto got = co_await frames.next();
        if (!got.ok()) error = got.error().text();
      },
      1, std::chrono::seconds(5));
  // `ended` tells whether the coroutine finished within the five-second limit passed to run_async.
  ASSERT_TRUE(ended);
  // The reader never yields bytes, so next can only return by stopping the read again after the
  // missed first stop, and that yields the silence text.
  EXPECT_EQ(error, wire::silence_text());
}

TEST(ReadWireFrame, ManySmallFramesInOneWriteAreAllReadInOrder) {
  // About 60 KB written at once: the reader's read-ahead refills several times, cutting frames
  // at arbitrary points.
  Bytes stream;
  std::vector<Bytes> bodies;
  // The ping payloads cycle through lengths 0 to 49, so frame boundaries land at many offsets
  // within the reader's buffer.
  for (std::uint32_t i = 0; i < 1500; ++i) {
    Bytes body = wire::build_ping(Bytes(i % 50, static_cast<std::uint8_t>(i)));
    auto f = wire::encode_control_frame(body);
    stream.insert(stream.end(), f.begin(), f.end());
    bodies.push_back(std::move(body));
  }
  Loopback link;
  auto halves = split_stream(std::move(link.near));
  auto stop = std::make_shared<bool>(false);
  // The whole stream goes out in one write followed by a half-close, so the stream ends with end
  // of file rather than silence.
  asio::co_spawn(link.ctx, trickle(link.far, stream, stream.size(), milliseconds(1), stop, true),
                 asio::detached);
  // Reads 1500 frames and then one more, which has to meet the end of file.
  auto got = link.run(stream_frames(*halves.reader, bodies.size(), FRAME_SILENCE_BUDGET));
  ASSERT_EQ(got.size(), bodies.size() + 1);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().text();
    ASSERT_EQ(std::get<wire::ControlFrame>(*got[i]).body, bodies[i]) << i;
  }
  ASSERT_FALSE(got.back().ok());
  EXPECT_EQ(got.back().error().text(), eof_text());
}

// Reads through another reader's read_some only, so the deadline takes the default path.
class ReadSomeOnly final : public FrameReader {
 public:
  // Keeps a reference, so `inner` must outlive this reader.
  explicit ReadSomeOnly(FrameReader& inner) : inner_(inner) {}
  // Overrides read_some alone, so any call to read_some_until reaches FrameReader's own version.
  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> into) override {
    co_return co_await inner_.read_some(into);
  }

 private:
  FrameReader& inner_;
};

TEST(ReadWireFrame, BudgetHoldsForAReaderWithOnlyReadSome) {
  struct Case {
    const char* name;
    Bytes sent;
    std::size_t piece;
    bool whole;  // the frame fits in the budget
  } cases[] = {
      {"silent link", {}, 1, false},
      {"body still incomplete", wire::encode_control_frame(Bytes(40, 0x0B)), 1, false},
      {"whole frame", wire::encode_control_frame(wire::build_heartbeat()), 64, true},
  };
  for (const auto& c : cases) {
    Loopback link;
    auto halves = split_stream(std::move(link.near));
    ReadSomeOnly reader(*halves.reader);
    auto stop = std::make_shared<bool>(false);
    asio::co_spawn(link.ctx, trickle(link.far, c.sent, c.piece, milliseconds(10), stop, false),
                   asio::detached);
    auto got = link.run(read_frames(reader, 1, milliseconds(150), stop));
    // The silent and slow cases must fail by the 150 ms budget through the base path, while the
    // single heartbeat frame arrives well within it.
    ASSERT_EQ(got[0].ok(), c.whole) << c.name;
    if (!c.whole) {
      EXPECT_EQ(got[0].error().text(), wire::silence_text()) << c.name;
    }
  }
}

// Cancels the read of a silent link from the caller's side after 20 ms.
asio::awaitable<std::optional<Result<wire::WireFrame>>> cancelled_read(FrameReader& reader) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  asio::steady_timer soon(ex, milliseconds(20));
  // The timer emits a terminal cancellation 20 ms in. `cancel` is captured by reference and lives
  // until this coroutine returns, after the spawned read has ended.
  soon.async_wait([&cancel](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  auto task = read_wire_frame(reader);
  auto token = asio::bind_cancellation_slot(cancel.slot(),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  // as_tuple turns the spawned coroutine's completion into an exception pointer and a value
  // instead of throwing.
  auto [failure, got] =
      co_await asio::co_spawn(ex, as_optional_frame(std::move(task)), std::move(token));
  // An exception would mean the task threw; the cancellation has to come back as an error Result
  // instead.
  EXPECT_FALSE(failure);
  co_return std::move(got);
}

TEST(ReadWireFrame, CallersCancellationEndsThePendingRead) {
  Loopback link;
  auto halves = split_stream(std::move(link.near));
  auto got = link.run(cancelled_read(*halves.reader));
  // Ended by the caller's cancellation, not by the 10 s deadline.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  // The cancellation reaches the caller as operation_aborted in the Result's text.
  EXPECT_EQ(got->error().text(),
            asio::error::make_error_code(asio::error::operation_aborted).message());
}

// Reads one frame on one half and writes its body back through the other half; if the read fails,
// nothing is written.
asio::awaitable<void> echo_one(FrameReader& reader, FrameWriter& writer) {
  auto frame = co_await read_wire_frame(reader);
  if (!frame.ok()) co_return;
  auto echoed = co_await write_wire_frame(writer, std::get<wire::ControlFrame>(*frame).body);
  EXPECT_TRUE(echoed.ok());
}

// Stores the status through a reference, so `out` must outlive the detached coroutine; the test
// reads it only after ctx.run has returned.
asio::awaitable<void> write_into(FrameWriter& writer, const Bytes& body, Status& out) {
  out = co_await write_wire_frame(writer, body);
}

// Sends one claim message and half-closes the writer, then reads twice from the peer: the first
// read returns the claim and the second must see end of file. shutdown_send returns an error_code,
// so false means success.
asio::awaitable<std::vector<Result<wire::WireFrame>>> claim_then_shutdown(FrameWriter& writer,
                                                                          FrameReader& peer) {
  auto sent = co_await write_wire_frame(writer, wire::build_token_message(wire::MSG_CLAIM, 9));
  EXPECT_TRUE(sent.ok());
  EXPECT_FALSE(writer.shutdown_send());
  std::vector<Result<wire::WireFrame>> out;
  out.push_back(co_await read_wire_frame(peer));
  out.push_back(co_await read_wire_frame(peer));
  co_return out;
}

TEST(WriteWireFrame, LargeFrameCrossesTheLinkWhileTheOtherHalfReads) {
  Loopback link;
  auto near = split_stream(std::move(link.near));
  auto far = split_stream(std::move(link.far));
  // 4 MiB of i*7 truncated to a byte: the pattern repeats every 256 bytes, so a dropped or shifted
  // chunk breaks the comparison.
  Bytes body(4u << 20);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);

  // The far side echoes one frame; the near side writes and reads at the same time.
  asio::co_spawn(link.ctx, echo_one(*far.reader, *far.writer), asio::detached);
  // Starts as an error, so a write that never finished fails the check below.
  Status written = Error("not run");
  asio::co_spawn(link.ctx, write_into(*near.writer, body, written), asio::detached);
  // The near reader waits for the echo while write_into still runs on the same context, so both
  // halves of one socket are in use at once.
  auto echo = link.run(read_wire_frame(*near.reader));
  ASSERT_TRUE(written.ok()) << written.error().text();
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  // Compared with EXPECT_TRUE, so a mismatch does not print two 4 MiB vectors.
  EXPECT_TRUE(std::get<wire::ControlFrame>(*echo).body == body);
}

TEST(WriteWireFrame, ShutdownEndsThePeersStream) {
  Loopback link;
  auto near = split_stream(std::move(link.near));
  auto far = split_stream(std::move(link.far));
  auto got = link.run(claim_then_shutdown(*near.writer, *far.reader));
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(std::get<wire::ControlFrame>(*got[0]).body,
            wire::build_token_message(wire::MSG_CLAIM, 9));
  ASSERT_FALSE(got[1].ok());
  EXPECT_EQ(got[1].error().text(), eof_text());
}

// The write half of an encrypted link behind the generic adapter: the frame leaves as one
// sealed message, and shutdown ends the peer's stream after it.
TEST(WriteWireFrame, NoiseWriteHalfSealsTheFrameThenShutsDown) {
  Loopback link;
  // Both ends build a CipherState from this same 32-byte key, so the test can open what the write
  // half sealed.
  const noise::Secret32 key(Bytes(32, 0x5a));
  auto half =
      std::make_shared<noise::NoiseWriteHalf>(std::move(link.near), noise::CipherState(key));
  // The generic adapter shares ownership of the write half, which already owns the near socket.
  StreamFrameWriter<noise::NoiseWriteHalf> writer(half);
  const Bytes body = wire::build_token_message(wire::MSG_CLAIM, 9);
  const Status sent = link.run(write_wire_frame(writer, body));
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_FALSE(writer.shutdown_send());

  std::uint8_t len[2];
  asio::read(link.far, asio::buffer(len));
  // The sealed message is preceded by a two-byte big-endian length: the bytes 0x01, 0x10 give 272.
  Bytes sealed(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  asio::read(link.far, asio::buffer(sealed));
  noise::CipherState peer(key);
  // A fresh peer state with empty associated data opens the first message sealed with this key,
  // which shows the frame went out as one sealed message.
  auto plain = peer.decrypt_with_ad({}, sealed);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, wire::encode_control_frame(body));

  // Bounded: a missing shutdown must fail here, not hang the read below.
  pollfd far{link.far.native_handle(), POLLIN, 0};
  // poll returns 1 once the socket is readable, and an end of stream makes it readable; the 5000
  // ms timeout bounds the wait.
  ASSERT_EQ(::poll(&far, 1, 5000), 1) << "no end of stream after shutdown_send";
  std::uint8_t more = 0;
  std::error_code ec;
  // A zero-byte read with eof confirms that the readable event was the end of stream and not more
  // data.
  EXPECT_EQ(link.far.read_some(asio::buffer(&more, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// A write half that accepts at most `limit` bytes per call, or fails with `fail`.
class PieceWriter final : public FrameWriter {
 public:
  PieceWriter(std::size_t limit, std::error_code fail) : limit_(limit), fail_(fail) {}
  // Counts every call; with a fail code set it accepts nothing, otherwise it records up to `limit`
  // bytes in `got`.
  asio::awaitable<IoOutcome> write_some(std::span<const std::uint8_t> from) override {
    ++calls;
    if (fail_) co_return IoOutcome{fail_, 0};
    const std::size_t n = std::min(limit_, from.size());
    got.insert(got.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    co_return IoOutcome{{}, n};
  }
  std::error_code shutdown_send() override { return {}; }
  Bytes got;
  int calls = 0;

 private:
  std::size_t limit_;
  std::error_code fail_;
};

TEST(WriteWireFrame, PartialAndFailedWrites) {
  const Bytes body = wire::build_greeting();
  const auto broken = asio::error::make_error_code(asio::error::broken_pipe);
  // Limit 0 makes every call accept nothing, which write_wire_frame reports as write zero instead
  // of looping; a fail code is reported with its own message.
  struct Case {
    const char* name;
    std::size_t limit;
    std::error_code fail;
    std::string error;  // empty: success
  } cases[] = {
      {"one call", 1000, {}, ""},
      {"three bytes per call", 3, {}, ""},
      {"accepts nothing", 0, {}, "write zero"},
      {"broken pipe", 1000, broken, broken.message()},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    PieceWriter writer(c.limit, c.fail);
    auto done = asio::co_spawn(ctx, write_wire_frame(writer, body), asio::use_future);
    ctx.run();
    auto status = done.get();
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << c.name;
      // With three bytes per call, many writes must join into exactly one encoded frame.
      EXPECT_EQ(writer.got, wire::encode_control_frame(body)) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().text(), c.error) << c.name;
      // Both failure cases must stop after the first call.
      EXPECT_EQ(writer.calls, 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvellon
