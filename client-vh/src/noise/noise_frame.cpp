/*
 * Reads and writes length-prefixed messages on a raw TCP socket through Asio coroutines. as_tuple
 * returns errors as values instead of throwing. io_failure maps end of stream to the fixed "early
 * eof" Io error and passes every other error through LinkError::io.
 */
#include "noise/noise_frame.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tarvellon::noise {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

LinkError early_eof() {
  return LinkError::io_text("Custom { kind: UnexpectedEof, error: \"early eof\" }");
}

}  // namespace

LinkError io_failure(const std::error_code& ec) {
  return ec == asio::error::eof ? early_eof() : LinkError::io(ec);
}

// async_read finishes only when the buffer is full or on an error. A stream that ends inside the
// length field or the body therefore reports early eof.
asio::awaitable<Expected<Bytes, LinkError>> read_noise_frame(tcp::socket& socket) {
  std::uint8_t len[FRAME_LEN_BYTES] = {0, 0};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(len), as_tuple(use_awaitable));
      ec) {
    co_return io_failure(ec);
  }
  Bytes body(frame_len(len));
  // A zero-length frame skips the second read and yields an empty body.
  if (!body.empty()) {
    if (auto [ec, n] =
            co_await asio::async_read(socket, asio::buffer(body), as_tuple(use_awaitable));
        ec) {
      co_return io_failure(ec);
    }
  }
  co_return body;
}

// Length and body go out in one buffer through a single async_write. Oversized bodies are refused
// before any byte is written.
asio::awaitable<Expected<void, LinkError>> write_noise_frame(tcp::socket& socket, ByteView body) {
  if (body.size() > MAX_MESSAGE_LEN) co_return LinkError::too_large();
  Bytes framed;
  framed.reserve(FRAME_LEN_BYTES + body.size());
  append_frame_len(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  if (auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(framed), as_tuple(use_awaitable));
      ec) {
    co_return io_failure(ec);
  }
  co_return Expected<void, LinkError>{};
}

}  // namespace tarvellon::noise
