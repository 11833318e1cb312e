// The encrypted byte stream over a TCP connection after the handshake: every write becomes one
// transport message (u16 big-endian length, then ChaChaPoly ciphertext with a 16-byte tag) of at
// most NOISE_MAX_PLAINTEXT plaintext bytes; every received message is decrypted whole.
//
// Both halves and the whole stream are Asio async streams (async_read_some/async_write_some),
// so asio::async_read and asio::async_write work over them. The end of the stream reads as
// 0 bytes with asio::error::eof, as a plain TCP socket reports it. Each half owns its own
// descriptor of the connection, so a reader task and a writer task never share an object; on
// one half, operations run one at a time (several writers serialise on their own lock).
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "host/socket_io.hpp"
#include "noise/handshake.hpp"
#include "noise/noise_frame.hpp"

namespace tarvellon::noise {

inline constexpr std::size_t NOISE_MAX_PLAINTEXT = MAX_MESSAGE_LEN - TAG_LEN;  // 65,519

enum class StreamErrc {
  encrypt_failed = 1,  // "cifrado Noise falló"
  decrypt_failed = 2,  // "descifrado Noise falló" (invalid data)
  write_zero = 3,      // the socket accepted no bytes
};
const std::error_category& noise_stream_category();
std::error_code make_error_code(StreamErrc e);

namespace detail {
// Runs a coroutine as an Asio asynchronous operation with the signature void(error_code, size_t).
template <class Token, class Op>
auto initiate_as_op(asio::any_io_executor ex, Op op, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
      [ex](auto handler, Op o) mutable {
        asio::co_spawn(ex, std::move(o),
                       [h = std::move(handler)](std::exception_ptr e,
                                                std::pair<std::error_code, std::size_t> r) mutable {
                         if (e) std::rethrow_exception(e);
                         std::move(h)(r.first, r.second);
                       });
      },
      token, std::move(op));
}
}  // namespace detail

class NoiseReadHalf {
 public:
  using executor_type = asio::any_io_executor;

  NoiseReadHalf(asio::ip::tcp::socket socket, CipherState recv);
  NoiseReadHalf(NoiseReadHalf&&) noexcept = default;
  NoiseReadHalf& operator=(NoiseReadHalf&&) noexcept = default;
  ~NoiseReadHalf();

  executor_type get_executor() { return impl_->socket.get_executor(); }
  asio::ip::tcp::socket& socket() { return impl_->socket; }

  // Bytes of the next plaintext; (eof, 0) at the end of the stream; decrypt_failed on a message
  // shorter than its tag or one that does not authenticate (the stream stays failed after that).
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
  // As read_some, but a wait for the socket ends with operation_aborted once `stop` is emitted
  // (instead of following the awaiting task's cancellation).
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer,
                                                                     asio::cancellation_slot stop);

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return detail::initiate_as_op(get_executor(), read_some(first), std::forward<Token>(token));
  }

 private:
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some_impl(
      asio::mutable_buffer buffer, std::optional<asio::cancellation_slot> stop);

  struct Impl {
    asio::ip::tcp::socket socket;
    BufferedReceiver received;
    CipherState recv;
    std::uint8_t len_bytes[FRAME_LEN_BYTES] = {0, 0};
    std::size_t len_have = 0;
    Bytes ciphertext;
    std::size_t ct_have = 0;
    Bytes plaintext;
    std::size_t pos = 0;
    bool failed = false;
  };
  std::unique_ptr<Impl> impl_;
};

class NoiseWriteHalf {
 public:
  using executor_type = asio::any_io_executor;

  NoiseWriteHalf(asio::ip::tcp::socket socket, CipherState send);
  NoiseWriteHalf(NoiseWriteHalf&&) noexcept = default;
  NoiseWriteHalf& operator=(NoiseWriteHalf&&) noexcept = default;

  executor_type get_executor() { return impl_->socket.get_executor(); }
  asio::ip::tcp::socket& socket() { return impl_->socket; }

  // Sends what an earlier write left unsent, then one message of the first
  // min(size, NOISE_MAX_PLAINTEXT) bytes; returns that count. encrypt_failed when the send
  // counter is exhausted; socket errors as they come (the message then waits for the next write
  // or flush); write_zero when the socket takes nothing.
  asio::awaitable<std::pair<std::error_code, std::size_t>> write_some(asio::const_buffer buffer);
  // Hands every framed byte still waiting to the socket. Errors as write_some's socket errors.
  asio::awaitable<std::error_code> flush();
  // Flushes, then shuts the sending side of the connection down.
  asio::awaitable<std::error_code> shutdown();

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    asio::const_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::const_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return detail::initiate_as_op(get_executor(), write_some(first), std::forward<Token>(token));
  }

  // For tests: the send counter, to reach its end without 2^64 messages.
  void set_send_nonce_for_test(std::uint64_t n) { impl_->send.set_nonce(n); }

 private:
  struct Impl {
    asio::ip::tcp::socket socket;
    CipherState send;
    Bytes out;
    std::size_t sent = 0;
  };
  std::unique_ptr<Impl> impl_;
};

class NoiseStream {
 public:
  using executor_type = asio::any_io_executor;

  // Takes over a connected socket and this side's transport state. Error: the system's, when a
  // second descriptor of the connection cannot be made.
  static Result<NoiseStream> create(asio::ip::tcp::socket socket, TransportState transport);

  executor_type get_executor() { return read_.get_executor(); }
  NoiseReadHalf& reader() { return read_; }
  NoiseWriteHalf& writer() { return write_; }

  template <class B, class Token>
  auto async_read_some(const B& buffers, Token&& token) {
    return read_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class B, class Token>
  auto async_write_some(const B& buffers, Token&& token) {
    return write_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The read half and the write half, for two tasks.
  std::pair<NoiseReadHalf, NoiseWriteHalf> split() && {
    return {std::move(read_), std::move(write_)};
  }

 private:
  NoiseStream(NoiseReadHalf r, NoiseWriteHalf w) : read_(std::move(r)), write_(std::move(w)) {}
  NoiseReadHalf read_;
  NoiseWriteHalf write_;
};

}  // namespace tarvellon::noise

template <>
struct std::is_error_code_enum<tarvellon::noise::StreamErrc> : std::true_type {};
