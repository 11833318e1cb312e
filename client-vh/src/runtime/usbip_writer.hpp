// The one way anything reaches the driver: the USB/IP connection's write half behind its lock,
// shared by the reader of the driver's commands (unlink replies, refused submits) and the reader
// of the phone's messages (every completed transfer).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "host/async/async_mutex.hpp"

namespace tarvellon {

// The USB/IP connection's write half. The USB/IP reader reads the same socket without this lock:
// one read and one write may be outstanding on a socket at once.
struct UsbipWriteHalf {
  std::shared_ptr<asio::ip::tcp::socket> socket;
};
using SharedUsbipWriter = std::shared_ptr<async::AsyncLocked<UsbipWriteHalf>>;

// Writes all of `bytes` under the USB/IP writer's lock. Error: the write's ("write zero" when
// the socket accepts nothing).
asio::awaitable<Status> write_to_driver(const SharedUsbipWriter& writer,
                                        std::span<const std::uint8_t> bytes);

}  // namespace tarvellon
