#include "lib/frame_io.hpp"

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <variant>

namespace tarvellon {

namespace {

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Reads one frame with no deadline; the stream's end before any body byte keeps its own error.
asio::awaitable<Result<wire::WireFrame>> read_frame_unbounded(FrameReader& reader) {
  wire::FrameDecoder decoder;
  for (;;) {
    auto into = decoder.want();
    const bool in_body = decoder.in_body();
    IoOutcome got = co_await reader.read_some(into);
    if (!got.ec && got.n == 0) got.ec = asio::error::eof;
    if (got.ec) {
      if (in_body && got.ec == asio::error::eof) co_return Error(std::string(wire::EARLY_EOF_TEXT));
      co_return Error(got.ec.message());
    }
    auto step = decoder.commit(got.n);
    if (!step.ok()) co_return std::move(step).error();
    if (step->has_value()) co_return std::move(**step);
    // A deadline that fired between two reads would otherwise be missed until the next read.
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return Error(asio::error::make_error_code(asio::error::operation_aborted).message());
    }
  }
}

}  // namespace

asio::awaitable<Result<wire::WireFrame>> read_wire_frame(FrameReader& reader,
                                                         std::chrono::steady_clock::duration budget) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, budget);
  auto first = co_await (read_frame_unbounded(reader) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // The partial frame dies with the cancelled read.
  co_return Error(wire::silence_text());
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
