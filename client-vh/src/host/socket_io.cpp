#include "host/socket_io.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/descriptors.hpp"

namespace tarvellon {
namespace {

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_AHEAD_BYTES = 16 * 1024;

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

std::error_code os_error(int err) {
  return {err, asio::error::get_system_category()};
}

// One recv that never waits: its outcome, or nothing when no byte is waiting.
std::optional<IoOutcome> read_now(asio::ip::tcp::socket& socket, asio::mutable_buffer into) {
  for (;;) {
    const ssize_t got = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) return IoOutcome{{}, static_cast<std::size_t>(got)};
    if (got == 0) return IoOutcome{asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (would_block(errno)) return std::nullopt;
    return IoOutcome{os_error(errno), 0};
  }
}

// One send that never waits: its outcome, or nothing when the send buffer is full.
std::optional<IoOutcome> write_now(asio::ip::tcp::socket& socket, asio::const_buffer from) {
  for (;;) {
    const ssize_t put =
        ::send(socket.native_handle(), from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) return IoOutcome{{}, static_cast<std::size_t>(put)};
    if (errno == EINTR) continue;
    if (would_block(errno)) return std::nullopt;
    return IoOutcome{os_error(errno), 0};
  }
}

// Resumes the awaiting task as a continuation of the one that asked: a receive that finds its
// bytes at once completes on the asking thread instead of waking the other worker for it.
template <class Handler>
struct Continuation {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};

}  // namespace
}  // namespace tarvellon

// The wrapped handler keeps the executor, allocator and cancellation slot of the one it wraps.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct asio::associator<Associator, tarvellon::Continuation<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tarvellon::Continuation<Handler>& h,
      const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace tarvellon {
namespace {

struct ReceiveInitiation {
  asio::ip::tcp::socket* socket;
  asio::mutable_buffer into;
  template <class Handler>
  void operator()(Handler&& handler) const {
    socket->async_receive(into,
                          Continuation<std::decay_t<Handler>>{std::forward<Handler>(handler)});
  }
};

// A receive through the reactor. The reactor remembers whether its last receive emptied the
// socket: if it did, the operation just waits for the next arrival (no system call now, and no
// re-registration of the socket as a bare readiness wait would make); otherwise it tries once
// at once.
asio::awaitable<IoOutcome> receive(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                                   std::optional<asio::cancellation_slot> stop) {
  using Signature = void(std::error_code, std::size_t);
  std::error_code ec;
  std::size_t n = 0;
  if (stop) {
    auto token = asio::bind_cancellation_slot(*stop, as_result);
    std::tie(ec, n) = co_await asio::async_initiate<decltype(token)&, Signature>(
        ReceiveInitiation{&socket, into}, token);
  } else {
    auto token = as_result;
    std::tie(ec, n) = co_await asio::async_initiate<decltype(token)&, Signature>(
        ReceiveInitiation{&socket, into}, token);
  }
  co_return IoOutcome{ec, n};
}

}  // namespace

std::error_code open_local_listener(asio::ip::tcp::acceptor& listener,
                                    const asio::ip::tcp::endpoint& where) {
  std::error_code ec;
  listener.open(where.protocol(), ec);
  // Asio leaves sockets inheritable.
  if (!ec) platform::set_close_on_exec(listener.native_handle());
  if (!ec) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    listener.close(ignored);
  }
  return ec;
}

asio::awaitable<IoOutcome> read_some_eager(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                                           std::optional<asio::cancellation_slot> stop) {
  if (auto got = read_now(socket, into)) co_return *got;
  co_return co_await receive(socket, into, stop);
}

asio::awaitable<IoOutcome> write_some_eager(asio::ip::tcp::socket& socket,
                                            asio::const_buffer from) {
  for (;;) {
    if (auto put = write_now(socket, from)) co_return *put;
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, as_result);
    if (ec) co_return IoOutcome{ec, 0};
  }
}

asio::awaitable<IoOutcome> write_all_eager(asio::ip::tcp::socket& socket, asio::const_buffer from) {
  std::size_t done = 0;
  while (done < from.size()) {
    IoOutcome put = co_await write_some_eager(socket, from + done);
    done += put.n;
    if (put.ec) co_return IoOutcome{put.ec, done};
    // A stream socket takes at least one byte of a non-empty send; end the loop all the same.
    if (put.n == 0) co_return IoOutcome{asio::error::eof, done};
  }
  co_return IoOutcome{{}, done};
}

BufferedReceiver::BufferedReceiver() : buffer_(READ_AHEAD_BYTES) {}

asio::awaitable<IoOutcome> BufferedReceiver::read_some(
    asio::ip::tcp::socket& socket, asio::mutable_buffer into,
    std::optional<asio::cancellation_slot> stop) {
  if (begin_ == end_) {
    if (into.size() >= buffer_.size()) co_return co_await fill(socket, into, stop);
    const IoOutcome got = co_await fill(socket, asio::buffer(buffer_), stop);
    if (got.ec) co_return got;
    begin_ = 0;
    end_ = got.n;
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.data() + begin_, n);
  begin_ += n;
  co_return IoOutcome{{}, n};
}

asio::awaitable<IoOutcome> BufferedReceiver::fill(asio::ip::tcp::socket& socket,
                                                  asio::mutable_buffer into,
                                                  std::optional<asio::cancellation_slot> stop) {
  // A receive that came back short took everything the socket held: trying again at once would
  // only fail with EAGAIN, so the next one goes straight to the reactor.
  const IoOutcome got = drained_ ? co_await receive(socket, into, stop)
                                 : co_await read_some_eager(socket, into, stop);
  drained_ = !got.ec && got.n < into.size();
  co_return got;
}

asio::awaitable<IoOutcome> BufferedReceiver::read_exact(asio::ip::tcp::socket& socket,
                                                        asio::mutable_buffer into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const IoOutcome got = co_await read_some(socket, into + done);
    done += got.n;
    if (got.ec) co_return IoOutcome{got.ec, done};
  }
  co_return IoOutcome{{}, done};
}

}  // namespace tarvellon
