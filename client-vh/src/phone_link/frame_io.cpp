#include "phone_link/frame_io.hpp"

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
  auto token =
      asio::bind_cancellation_slot(stop, asio::experimental::as_tuple(asio::use_awaitable));
  auto [failure, got] = co_await asio::co_spawn(ex, std::move(task), std::move(token));
  if (failure) std::rethrow_exception(failure);
  co_return got;
}

namespace {

std::string aborted_text() {
  return asio::error::make_error_code(asio::error::operation_aborted).message();
}

}  // namespace

// The stream's silence watch. Shared with the timer's handler, so a wait still queued when the
// stream is gone touches nothing freed; the handler runs on the reads' executor, so it never races
// them.
struct FrameStream::Watch {
  Watch(const asio::any_io_executor& ex, std::chrono::steady_clock::duration frame_budget)
      : timer(ex), budget(frame_budget) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::duration budget;
  asio::cancellation_signal stop;
  // The frame being read must be complete by then.
  std::chrono::steady_clock::time_point deadline{};
  bool reading = false;
  bool armed = false;
  bool late = false;
};

namespace {

using Watch = FrameStream::Watch;

// While a late frame is still being read, the stop is given again this often: a stop that came
// while the read was between two waits must not leave the next wait without a deadline.
constexpr std::chrono::milliseconds LATE_STOP_REPEAT{200};

void arm(const std::shared_ptr<Watch>& w, std::chrono::steady_clock::time_point at) {
  w->armed = true;
  w->timer.expires_at(at);
  w->timer.async_wait([w](std::error_code ec) {
    if (ec) return;  // the stream is gone
    w->armed = false;
    if (!w->reading) return;  // the next frame arms it again
    const auto now = std::chrono::steady_clock::now();
    if (now >= w->deadline) {
      w->late = true;
      w->stop.emit(asio::cancellation_type::terminal);
      arm(w, now + LATE_STOP_REPEAT);
    } else {
      arm(w, w->deadline);  // the frame under way began after this wait was set
    }
  });
}

// Reads one frame, each read bound to the watch's stop signal; the stream's end before any body
// byte keeps its own error. Lateness or a cancellation of the caller seen between two reads ends
// it too.
asio::awaitable<Result<wire::WireFrame>> read_frame_until(FrameReader& reader, Watch& w,
                                                          const asio::cancellation_state& outer) {
  wire::FrameDecoder decoder;
  for (;;) {
    if (w.late) co_return Error(wire::silence_text());
    if (outer.cancelled() != asio::cancellation_type::none) co_return Error(aborted_text());
    auto into = decoder.want();
    const bool in_body = decoder.in_body();
    IoOutcome got = co_await reader.read_some_until(into, w.stop.slot());
    // The partial frame is dropped.
    if (w.late) co_return Error(wire::silence_text());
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

FrameStream::FrameStream(FrameReader& reader, std::chrono::steady_clock::duration budget)
    : reader_(reader), budget_(budget) {}

FrameStream::~FrameStream() {
  if (watch_) watch_->timer.cancel();
}

asio::awaitable<Result<wire::WireFrame>> FrameStream::next() {
  const auto outer = co_await asio::this_coro::cancellation_state;
  if (!watch_) watch_ = std::make_shared<Watch>(co_await asio::this_coro::executor, budget_);
  Watch& w = *watch_;
  w.deadline = std::chrono::steady_clock::now() + w.budget;
  w.reading = true;
  w.late = false;
  if (!w.armed) arm(watch_, w.deadline);
  // The caller's cancellation still reaches the read, which listens to the watch's signal.
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected()) {
    outer_slot.assign([watch = watch_](asio::cancellation_type type) { watch->stop.emit(type); });
  }
  // However the read ends (an exception included), neither the timer nor the caller's
  // cancellation may reach the stale stop handler of its last socket wait afterwards.
  struct EndOfRead {
    Watch& watch;
    asio::cancellation_slot slot;
    ~EndOfRead() {
      watch.reading = false;
      if (slot.is_connected()) slot.clear();
    }
  };
  const EndOfRead end_of_read{w, outer_slot};
  co_return co_await read_frame_until(reader_, w, outer);
}

asio::awaitable<Result<wire::WireFrame>> read_wire_frame(
    FrameReader& reader, std::chrono::steady_clock::duration budget) {
  FrameStream stream(reader, budget);
  co_return co_await stream.next();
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
