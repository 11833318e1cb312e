// The Noise stream's two halves behind the link's frame interfaces, so frames travel the same
// way over plain TCP and over the encrypted stream.
#pragma once

#include "noise/noise_stream.hpp"
#include "phone_link/frame_io.hpp"

namespace tarvellon {

// Reads go straight into the half's coroutine (not through async_read_some, which starts a task
// of its own); a frame deadline's stop signal is handed down to the socket wait underneath.
class NoiseFrameReader final : public FrameReader {
 public:
  explicit NoiseFrameReader(noise::NoiseReadHalf half) : half_(std::move(half)) {}
  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> into) override;
  asio::awaitable<IoOutcome> read_some_until(std::span<std::uint8_t> into,
                                             asio::cancellation_slot stop) override;

 private:
  noise::NoiseReadHalf half_;
};

class NoiseFrameWriter final : public FrameWriter {
 public:
  explicit NoiseFrameWriter(noise::NoiseWriteHalf half) : half_(std::move(half)) {}
  // One transport message per call; it returns once the message is handed to the socket.
  asio::awaitable<IoOutcome> write_some(std::span<const std::uint8_t> from) override;
  std::error_code shutdown_send() override;

 private:
  noise::NoiseWriteHalf half_;
};

// The link's two halves over an established Noise stream. Never fails.
FrameHalves split_noise_stream(noise::NoiseStream stream);

}  // namespace tarvellon
