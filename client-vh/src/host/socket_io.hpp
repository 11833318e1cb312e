// Socket reads and writes that try the call at once and go through the reactor only when the
// socket is not ready. On the relay's path the bytes are nearly always waiting already (or the
// send buffer has room), and every trip through the reactor costs a round of the event loop,
// which is most of what relaying one report would otherwise cost.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace tarvellon {

// What one read or write did: an error or the byte count.
struct IoOutcome {
  std::error_code ec;
  std::size_t n = 0;
};

// At least one byte (or the error; the end of the stream reads as (eof, 0), as Asio reports it),
// going through the reactor only when nothing is there. A wait ends with
// operation_aborted once `stop` is emitted, or without `stop` when the awaiting task is cancelled.
// `into` is not empty.
asio::awaitable<IoOutcome> read_some_eager(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                                           std::optional<asio::cancellation_slot> stop = {});

// At least one byte handed to the socket (or the error), waiting for room only when there is
// none. `from` is not empty.
asio::awaitable<IoOutcome> write_some_eager(asio::ip::tcp::socket& socket, asio::const_buffer from);
// Hands all of `from` over; n tells how much went before an error.
asio::awaitable<IoOutcome> write_all_eager(asio::ip::tcp::socket& socket, asio::const_buffer from);

// Opens `listener` on `where` as the program's local servers want it: close-on-exec (children of
// the web engine must not keep the port), address reuse, bound and listening. On failure the
// listener is closed again; the failing step's error.
std::error_code open_local_listener(asio::ip::tcp::acceptor& listener,
                                    const asio::ip::tcp::endpoint& where);

// The receiving side of one socket with a read-ahead buffer: one recv takes whatever has arrived,
// and later reads are served from it, so small messages that arrive together cost one system
// call. After a recv that came back short (the socket is empty) the next one waits for the
// reactor's word instead of failing with EAGAIN first. Only one reader uses a socket's receiver,
// and nothing reads the socket past it.
class BufferedReceiver {
 public:
  BufferedReceiver();

  // Waiting bytes first; otherwise as read_some_eager. A read at least as large as the buffer
  // goes straight into `into`.
  asio::awaitable<IoOutcome> read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                                       std::optional<asio::cancellation_slot> stop = {});
  // Fills `into` completely; n tells how much arrived before an error.
  asio::awaitable<IoOutcome> read_exact(asio::ip::tcp::socket& socket, asio::mutable_buffer into);

 private:
  asio::awaitable<IoOutcome> fill(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                                  std::optional<asio::cancellation_slot> stop);

  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool drained_ = false;
};

}  // namespace tarvellon
