// How the encrypted link's messages lie on the TCP stream, handshake and transport alike: a u16
// big-endian length, then the message of at most MAX_MESSAGE_LEN (65,535) bytes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "base/error.hpp"
#include "noise/crypto.hpp"
#include "noise/handshake.hpp"
#include "noise/link_error.hpp"

namespace tarvellon::noise {

inline constexpr std::size_t FRAME_LEN_BYTES = 2;

// Appends the length field of a `len`-byte message; `len` is at most MAX_MESSAGE_LEN. Never fails.
inline void append_frame_len(Bytes& out, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len & 0xff));
}

// The message length a length field announces. Never fails.
inline std::size_t frame_len(const std::uint8_t (&field)[FRAME_LEN_BYTES]) {
  return static_cast<std::size_t>(field[0]) << 8 | static_cast<std::size_t>(field[1]);
}

// An I/O error on the raw stream as the link reports it: its end reads as "early eof". Never fails.
LinkError io_failure(const std::error_code& ec);

// One whole message from the raw stream. Errors: Io ("early eof" when the stream ends inside).
asio::awaitable<Expected<Bytes, LinkError>> read_noise_frame(asio::ip::tcp::socket& socket);
// Writes `body` as one message. Errors: TooLarge over 65,535 bytes (nothing written), Io.
asio::awaitable<Expected<void, LinkError>> write_noise_frame(asio::ip::tcp::socket& socket,
                                                             ByteView body);

}  // namespace tarvellon::noise
