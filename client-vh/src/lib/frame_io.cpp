#include "lib/frame_io.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <exception>

namespace tarvellon {

asio::awaitable<IoOutcome> FrameReader::read_some_until(std::span<std::uint8_t> into,
                                                        asio::cancellation_slot stop) {
  // read_some follows its coroutine's own cancellation, so it needs a coroutine whose slot is
  // `stop`.
  auto ex = co_await asio::this_coro::executor;
  auto task = read_some(into);
  auto token = asio::bind_cancellation_slot(stop, asio::experimental::as_tuple(asio::use_awaitable));
  auto [failure, got] = co_await asio::co_spawn(ex, std::move(task), std::move(token));
  if (failure) std::rethrow_exception(failure);
  co_return got;
}

namespace {

std::string aborted_text() {
  return asio::error::make_error_code(asio::error::operation_aborted).message();
}

// One frame's deadline. The wait's handler runs on the link's executor, as the reads do, so
// marking the frame late and stopping the pending read never race the read itself. Shared with
// the handlers, so a wait still queued when the frame ends touches nothing freed.
struct FrameDeadline {
  FrameDeadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration budget)
      : timer(ex, budget), settled(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  // Never expires: its wait ends when the deadline's handler has run.
  asio::steady_timer settled;
  asio::cancellation_signal stop;
  bool late = false;
  bool pending = true;
};

// Reads one frame, each read bound to the deadline; the stream's end before any body byte keeps
// its own error. A deadline or a cancellation of the caller seen between two reads ends it too.
asio::awaitable<Result<wire::WireFrame>> read_frame_until(FrameReader& reader, FrameDeadline& d,
                                                          const asio::cancellation_state& outer) {
  wire::FrameDecoder decoder;
  for (;;) {
    if (d.late) co_return Error(wire::silence_text());
    if (outer.cancelled() != asio::cancellation_type::none) co_return Error(aborted_text());
    auto into = decoder.want();
    const bool in_body = decoder.in_body();
    IoOutcome got = co_await reader.read_some_until(into, d.stop.slot());
    // The partial frame is dropped.
    if (d.late) co_return Error(wire::silence_text());
    if (!got.ec && got.n == 0) got.ec = asio::error::eof;
    if (got.ec) {
      if (in_body && got.ec == asio::error::eof) co_return Error(std::string(wire::EARLY_EOF_TEXT));
      co_return Error(got.ec.message());
    }
    auto step = decoder.commit(got.n);
    if (!step.ok()) co_return std::move(step).error();
    if (step->has_value()) co_return std::move(**step);
  }
}

}  // namespace

asio::awaitable<Result<wire::WireFrame>> read_wire_frame(FrameReader& reader,
                                                         std::chrono::steady_clock::duration budget) {
  const auto outer = co_await asio::this_coro::cancellation_state;
  auto d = std::make_shared<FrameDeadline>(co_await asio::this_coro::executor, budget);
  d->timer.async_wait([d](std::error_code ec) {
    d->pending = false;
    if (!ec) {
      d->late = true;
      d->stop.emit(asio::cancellation_type::terminal);
    }
    d->settled.cancel();
  });
  // The caller's cancellation still reaches the read, which now listens to the deadline's slot.
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([d](asio::cancellation_type type) { d->stop.emit(type); });
  }
  auto frame = co_await read_frame_until(reader, *d, outer);
  if (outer_slot.is_connected()) outer_slot.clear();
  // Return only once the deadline's handler has run; the caller's cancellation must not cut
  // this wait short.
  d->timer.cancel();
  if (d->pending) {
    // Once the caller is cancelled every further co_await would throw; this one must still end.
    bool rethrows = false;
    if (outer.cancelled() != asio::cancellation_type::none) {
      rethrows = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
    }
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    co_await d->settled.async_wait(std::move(token));
    if (rethrows) co_await asio::this_coro::throw_if_cancelled(true);
  }
  co_return frame;
}

asio::awaitable<Status> write_all(FrameWriter& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    IoOutcome put = co_await writer.write_some(bytes);
    if (put.ec) co_return Error(put.ec.message());
    if (put.n == 0) co_return Error("write zero");
    bytes = bytes.subspan(put.n);
  }
  co_return Status{};
}

asio::awaitable<Status> write_wire_frame(FrameWriter& writer, std::span<const std::uint8_t> body) {
  const auto frame = wire::encode_control_frame(body);
  co_return co_await write_all(writer, frame);
}

}  // namespace tarvellon
