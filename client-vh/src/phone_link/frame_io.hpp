// Reading and writing wire frames over the link's byte stream: plain TCP or the decrypted Noise
// stream, behind the same two small interfaces, so the session, its senders and the reader task
// never know which one they run on.
//
// The link's two halves are used by different tasks (one reader at a time; writers serialised
// by the session's lock on the write half), so they are separate objects sharing the stream.
// Run the link's coroutines on one strand (or a one-thread context): the silence deadline of a
// FrameStream cancels the pending read from its timer's completion, on the caller's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "host/socket_io.hpp"
#include "wire/frame.hpp"

namespace tarvellon {

// The read half of the link. read_some must honour per-operation cancellation (asio's cancellation
// slot of the awaiting coroutine) so that a frame deadline can end it.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  // Reads at least one byte into `into` (non-empty), or reports the stream's error / end of file.
  virtual asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> into) = 0;
  // As read_some, but ends with operation_aborted once `stop` is emitted. The default runs
  // read_some as a task of its own bound to `stop`; a reader that can hand the slot straight to
  // its stream's read overrides it and spares that task.
  virtual asio::awaitable<IoOutcome> read_some_until(std::span<std::uint8_t> into,
                                                     asio::cancellation_slot stop);
};

// The write half of the link.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Writes some of `from` (non-empty); never fails silently.
  virtual asio::awaitable<IoOutcome> write_some(std::span<const std::uint8_t> from) = 0;
  // Closes the sending direction (the peer sees the end of the stream); returns the error, if any.
  virtual std::error_code shutdown_send() = 0;
};

// Adapters over any stream with async_read_some / async_write_some (asio::ip::tcp::socket, the
// Noise stream or one of its halves). Shutdown uses the stream's own shutdown(), else that of its
// lowest_layer(), next_layer() or socket().
// A plain TCP socket is read and written eagerly (host/socket_io.hpp).
template <class Stream>
class StreamFrameReader final : public FrameReader {
  static constexpr bool is_tcp = std::is_same_v<Stream, asio::ip::tcp::socket>;

 public:
  explicit StreamFrameReader(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> into) override {
    if constexpr (is_tcp) {
      co_return co_await received_.read_some(*stream_, asio::buffer(into.data(), into.size()));
    } else {
      auto [ec, n] =
          co_await stream_->async_read_some(asio::buffer(into.data(), into.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
      co_return IoOutcome{ec, n};
    }
  }
  asio::awaitable<IoOutcome> read_some_until(std::span<std::uint8_t> into,
                                             asio::cancellation_slot stop) override {
    if constexpr (is_tcp) {
      co_return co_await received_.read_some(*stream_, asio::buffer(into.data(), into.size()),
                                             stop);
    } else {
      auto token =
          asio::bind_cancellation_slot(stop, asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(into.data(), into.size()),
                                                       std::move(token));
      co_return IoOutcome{ec, n};
    }
  }

 private:
  std::shared_ptr<Stream> stream_;
  [[no_unique_address]] std::conditional_t<is_tcp, BufferedReceiver, std::monostate> received_;
};

template <class Stream>
class StreamFrameWriter final : public FrameWriter {
 public:
  explicit StreamFrameWriter(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoOutcome> write_some(std::span<const std::uint8_t> from) override {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      co_return co_await write_some_eager(*stream_, asio::buffer(from.data(), from.size()));
    } else {
      auto [ec, n] =
          co_await stream_->async_write_some(asio::buffer(from.data(), from.size()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
      co_return IoOutcome{ec, n};
    }
  }
  std::error_code shutdown_send() override {
    std::error_code ec;
    if constexpr (requires(Stream & s) { s.shutdown(asio::socket_base::shutdown_send, ec); }) {
      stream_->shutdown(asio::socket_base::shutdown_send, ec);
    } else if constexpr (requires(Stream & s) { s.lowest_layer(); }) {
      stream_->lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
    } else if constexpr (requires(Stream & s) { s.socket(); }) {
      stream_->socket().shutdown(asio::socket_base::shutdown_send, ec);
    } else {
      stream_->next_layer().shutdown(asio::socket_base::shutdown_send, ec);
    }
    return ec;
  }

 private:
  std::shared_ptr<Stream> stream_;
};

struct FrameHalves {
  std::unique_ptr<FrameReader> reader;
  std::unique_ptr<FrameWriter> writer;
};

// Splits a stream into the link's two halves; the stream lives as long as either half.
template <class Stream>
FrameHalves split_stream(Stream stream) {
  auto shared = std::make_shared<Stream>(std::move(stream));
  return FrameHalves{std::make_unique<StreamFrameReader<Stream>>(shared),
                     std::make_unique<StreamFrameWriter<Stream>>(shared)};
}

inline constexpr std::chrono::steady_clock::duration FRAME_SILENCE_BUDGET =
    std::chrono::seconds(wire::FRAME_SILENCE_SECS);

// Frames read one after another from one reader. Each fails with the stream's end-of-file error
// when the stream ends inside (or before) the 8-byte head, "early eof" inside the body, "record
// content {} exceeds MAX_BODY" / "control body {} exceeds MAX_BODY" before any body byte is read,
// the stream's I/O error, or the silence text when the frame is not complete `budget` after
// next() was called (the partial frame is dropped); the caller's cancellation ends it with the
// operation-aborted text.
//
// One timer watches the whole stream and is re-armed only when it fires, so a frame costs no
// timer work: the relay reads one per input report. The timer's handler runs on the executor of
// the first next(), as the reads do (see above).
class FrameStream {
 public:
  explicit FrameStream(FrameReader& reader,
                       std::chrono::steady_clock::duration budget = FRAME_SILENCE_BUDGET);
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  asio::awaitable<Result<wire::WireFrame>> next();

  struct Watch;

 private:
  FrameReader& reader_;
  std::chrono::steady_clock::duration budget_;
  std::shared_ptr<Watch> watch_;
};

// One whole frame, as FrameStream::next() reads it.
asio::awaitable<Result<wire::WireFrame>> read_wire_frame(
    FrameReader& reader, std::chrono::steady_clock::duration budget = FRAME_SILENCE_BUDGET);

// Sends `body` as one control frame from one buffer and returns once all of it is handed over.
// Fails with the stream's I/O error, or "write zero" when the stream accepts no byte.
asio::awaitable<Status> write_wire_frame(FrameWriter& writer, std::span<const std::uint8_t> body);

// Writes an already encoded buffer (for example a whole frame) completely; same errors.
asio::awaitable<Status> write_all(FrameWriter& writer, std::span<const std::uint8_t> bytes);

}  // namespace tarvellon
