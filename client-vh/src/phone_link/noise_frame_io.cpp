/*
 * Adapts the two halves of an established Noise stream to the link's FrameReader and FrameWriter.
 * Each call passes one buffer to the half's own coroutine and returns its error and byte count as
 * an IoOutcome.
 */
#include "phone_link/noise_frame_io.hpp"

namespace tarvellon {

asio::awaitable<IoOutcome> NoiseFrameReader::read_some(std::span<std::uint8_t> into) {
  auto [ec, n] = co_await half_.read_some(asio::buffer(into.data(), into.size()));
  co_return IoOutcome{ec, n};
}

asio::awaitable<IoOutcome> NoiseFrameReader::read_some_until(std::span<std::uint8_t> into,
                                                             asio::cancellation_slot stop) {
  auto [ec, n] = co_await half_.read_some(asio::buffer(into.data(), into.size()), stop);
  co_return IoOutcome{ec, n};
}

asio::awaitable<IoOutcome> NoiseFrameWriter::write_some(std::span<const std::uint8_t> from) {
  auto [ec, n] = co_await half_.write_some(asio::buffer(from.data(), from.size()));
  co_return IoOutcome{ec, n};
}

std::error_code NoiseFrameWriter::shutdown_send() {
  std::error_code ec;
  // Only the sending direction of the underlying TCP socket is shut down, below the Noise layer,
  // and any failure comes back as an error code rather than being thrown.
  half_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return ec;
}

FrameHalves split_noise_stream(noise::NoiseStream stream) {
  auto [read, write] = std::move(stream).split();
  return FrameHalves{std::make_unique<NoiseFrameReader>(std::move(read)),
                     std::make_unique<NoiseFrameWriter>(std::move(write))};
}

}  // namespace tarvellon
