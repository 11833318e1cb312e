/*
 * Turns a connected TCP socket and a transport state into an encrypted byte stream of two halves,
 * each owning its own descriptor. The read half keeps its framing progress in Impl across calls,
 * so after an error the next call resumes the same message, and it hands out decrypted plaintext
 * in pieces until the plaintext is used up. The write half encrypts one chunk per write_some,
 * frames it into out and drains it; bytes left by a socket error stay queued for the next drain.
 * Each operation is a coroutine that holds a raw Impl pointer.
 */
#include "noise/noise_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "host/socket_io.hpp"
#include "noise/noise_frame.hpp"

namespace tarvellon::noise {

namespace {

using ReadResult = std::pair<std::error_code, std::size_t>;

// Messages for the three StreamErrc values; any other value gives generic text.
class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "noise-stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::encrypt_failed:
        return "cifrado Noise falló";
      case StreamErrc::decrypt_failed:
        return "descifrado Noise falló";
      case StreamErrc::write_zero:
        return "failed to write whole buffer";
    }
    return "noise stream error";
  }
};

}  // namespace

// A single function-local object, so every code made here carries the same category and compares
// equal by identity.
const std::error_category& noise_stream_category() {
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamErrc e) {
  return {static_cast<int>(e), noise_stream_category()};
}

NoiseReadHalf::NoiseReadHalf(asio::ip::tcp::socket socket, CipherState recv)
    : impl_(new Impl{std::move(socket), {}, std::move(recv), {0, 0}, 0, {}, 0, {}, 0, false}) {}

// A moved-from half has a null impl_, so only a live half wipes its leftover plaintext.
NoiseReadHalf::~NoiseReadHalf() {
  if (impl_) wipe(impl_->plaintext);
}

asio::awaitable<ReadResult> NoiseReadHalf::read_some(asio::mutable_buffer buffer) {
  return read_some_impl(buffer, std::nullopt);
}

asio::awaitable<ReadResult> NoiseReadHalf::read_some(asio::mutable_buffer buffer,
                                                     asio::cancellation_slot stop) {
  return read_some_impl(buffer, stop);
}

asio::awaitable<ReadResult> NoiseReadHalf::read_some_impl(
    asio::mutable_buffer buffer, std::optional<asio::cancellation_slot> stop) {
  // A plain pointer: the coroutine must not depend on where this half object lives.
  Impl* s = impl_.get();
  return [](Impl* st, asio::mutable_buffer buf,
            std::optional<asio::cancellation_slot> until) -> asio::awaitable<ReadResult> {
    // A zero-size buffer gives (success, 0) without touching the socket.
    if (buf.size() == 0) co_return ReadResult{};
    for (;;) {
      // After one failed message, every later read reports decrypt_failed.
      if (st->failed) co_return ReadResult{make_error_code(StreamErrc::decrypt_failed), 0};
      // Leftover plaintext is served first: a 100-byte message read through a 40-byte buffer
      // yields 40, 40, then 20 before another frame is read.
      if (st->pos < st->plaintext.size()) {
        const std::size_t n = std::min(buf.size(), st->plaintext.size() - st->pos);
        std::memcpy(buf.data(), st->plaintext.data() + st->pos, n);
        st->pos += n;
        co_return ReadResult{std::error_code(), n};
      }
      st->plaintext.clear();
      st->pos = 0;
      // got.n is added before the error check, so bytes that arrived with an error are kept and
      // the next call continues the same length field.
      while (st->len_have < FRAME_LEN_BYTES) {
        const IoOutcome got = co_await st->received.read_some(
            st->socket, asio::buffer(st->len_bytes + st->len_have, FRAME_LEN_BYTES - st->len_have),
            until);
        st->len_have += got.n;
        if (got.ec) co_return ReadResult{got.ec, 0};
      }
      const std::size_t len = frame_len(st->len_bytes);
      if (st->ciphertext.size() != len) st->ciphertext.resize(len);
      while (st->ct_have < len) {
        const IoOutcome got = co_await st->received.read_some(
            st->socket, asio::buffer(st->ciphertext.data() + st->ct_have, len - st->ct_have),
            until);
        st->ct_have += got.n;
        if (got.ec) {
          // The end of the stream inside a message loses the partial message.
          if (got.ec == asio::error::eof) {
            st->len_have = 0;
            st->ct_have = 0;
          }
          co_return ReadResult{got.ec, 0};
        }
      }
      st->len_have = 0;
      st->ct_have = 0;
      // A frame shorter than the tag cannot authenticate and counts as a decrypt failure without
      // calling decrypt.
      auto plain = len < TAG_LEN ? Result<Bytes>(Error("short"))
                                 : st->recv.decrypt_with_ad({}, st->ciphertext);
      if (!plain) {
        st->failed = true;
        co_return ReadResult{make_error_code(StreamErrc::decrypt_failed), 0};
      }
      // An empty plaintext, from a frame of exactly TAG_LEN bytes, makes the loop read the next
      // frame, so a reader never sees a 0-byte success for it.
      st->plaintext = std::move(*plain);
    }
  }(s, buffer, stop);
}

NoiseWriteHalf::NoiseWriteHalf(asio::ip::tcp::socket socket, CipherState send)
    : impl_(new Impl{std::move(socket), std::move(send), {}, 0}) {}

namespace {

// sent advances before the error check, so partial progress survives an error. A 0-byte write
// without an error becomes write_zero. out is cleared only once fully sent.
template <class Impl>
asio::awaitable<std::error_code> drain(Impl* st) {
  while (st->sent < st->out.size()) {
    const IoOutcome put = co_await write_some_eager(
        st->socket, asio::buffer(st->out.data() + st->sent, st->out.size() - st->sent));
    st->sent += put.n;
    if (put.ec) co_return put.ec;
    if (put.n == 0) co_return make_error_code(StreamErrc::write_zero);
  }
  st->out.clear();
  st->sent = 0;
  co_return std::error_code();
}

}  // namespace

asio::awaitable<ReadResult> NoiseWriteHalf::write_some(asio::const_buffer buffer) {
  Impl* s = impl_.get();
  return [](Impl* st, asio::const_buffer buf) -> asio::awaitable<ReadResult> {
    // Bytes queued by an earlier failed write go first. If they still fail, none of this buffer is
    // taken and the count is 0.
    if (auto ec = co_await drain(st)) co_return ReadResult{std::error_code(ec), 0};
    if (buf.size() == 0) co_return ReadResult{};
    // A 100,000-byte buffer becomes one 65,519-byte message and returns 65,519; its ciphertext of
    // 65,535 bytes fits the u16 length.
    const std::size_t n = std::min(buf.size(), NOISE_MAX_PLAINTEXT);
    auto ct =
        st->send.encrypt_with_ad({}, ByteView(static_cast<const std::uint8_t*>(buf.data()), n));
    if (!ct) co_return ReadResult{make_error_code(StreamErrc::encrypt_failed), 0};
    append_frame_len(st->out, ct->size());
    st->out.insert(st->out.end(), ct->begin(), ct->end());
    // The bytes are taken once framed; an unsent rest goes out before the next message.
    auto ec = co_await drain(st);
    // With a socket error the count is still n, because the message is queued in out and will not
    // be encrypted again.
    co_return ReadResult{std::error_code(ec), n};
  }(s, buffer);
}

asio::awaitable<std::error_code> NoiseWriteHalf::flush() {
  return drain(impl_.get());
}

// The send side is shut only after out is empty; a drain error returns before shutdown.
asio::awaitable<std::error_code> NoiseWriteHalf::shutdown() {
  Impl* s = impl_.get();
  return [](Impl* st) -> asio::awaitable<std::error_code> {
    if (auto ec = co_await drain(st)) co_return ec;
    std::error_code ec;
    st->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ec;
  }(s);
}

// The original socket goes to the read half and a duplicate descriptor to the write half. The
// local endpoint supplies the protocol needed to assign the duplicate, which shares the original's
// executor. If the assignment fails, no socket owns the new descriptor, so it is closed here.
Result<NoiseStream> NoiseStream::create(asio::ip::tcp::socket socket, TransportState transport) {
  std::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return Error(ec.message());
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error(std::error_code(errno, std::system_category()).message());
  asio::ip::tcp::socket second(socket.get_executor());
  second.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  return NoiseStream(NoiseReadHalf(std::move(socket), std::move(transport.recv)),
                     NoiseWriteHalf(std::move(second), std::move(transport.send)));
}

}  // namespace tarvellon::noise
