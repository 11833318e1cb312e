// The link's frame halves in memory, for tests of what the client writes and reads without a
// socket: a reader that hands out scripted bytes and then the end of the stream, and a writer
// that keeps every byte (or refuses them all).
#pragma once

#include <algorithm>
#include <asio/error.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "host/runtime.hpp"
#include "phone_link/frame_io.hpp"
#include "wire/frame.hpp"

namespace tarvellon::test {

class MemoryReader final : public FrameReader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // The encoded frames one after the other.
  static std::unique_ptr<MemoryReader> of(const std::vector<wire::WireFrame>& frames) {
    std::vector<std::uint8_t> bytes;
    for (const auto& f : frames) {
      auto b = wire::encode_frame(f);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return std::make_unique<MemoryReader>(std::move(bytes));
  }

  asio::awaitable<IoOutcome> read_some(std::span<std::uint8_t> into) override {
    if (at_ == bytes_.size()) co_return IoOutcome{asio::error::eof, 0};
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return IoOutcome{{}, n};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Keeps what is written in `sink`, shared with the test; with `fail` set every write fails with
// a broken pipe and nothing is kept.
class MemoryWriter final : public FrameWriter {
 public:
  struct Sink {
    std::vector<std::uint8_t> bytes;
    bool fail = false;
    bool shut = false;
  };
  explicit MemoryWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  asio::awaitable<IoOutcome> write_some(std::span<const std::uint8_t> from) override {
    if (sink_->fail) co_return IoOutcome{asio::error::broken_pipe, 0};
    sink_->bytes.insert(sink_->bytes.end(), from.begin(), from.end());
    co_return IoOutcome{{}, from.size()};
  }
  std::error_code shutdown_send() override {
    sink_->shut = true;
    return {};
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Splits what a MemoryWriter kept into frames; stops at the first incomplete one.
inline std::vector<wire::WireFrame> frames_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<wire::WireFrame> out;
  wire::FrameDecoder decoder;
  std::span<const std::uint8_t> rest(bytes);
  while (!rest.empty()) {
    auto step = decoder.feed(rest);
    if (!step.ok() || !step->has_value()) break;
    out.push_back(std::move(**step));
  }
  return out;
}

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

// block_on for results that have no default value (Result<T>): runs `op` on a fresh context.
template <class T>
T block_on_value(asio::awaitable<T> op) {
  return std::move(*block_on(detail::as_optional(std::move(op))));
}

}  // namespace tarvellon::test
