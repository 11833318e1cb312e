/*
 * Sends bytes to the driver under the write half's lock and turns a failed write into its error
 * text.
 */
#include "runtime/usbip_writer.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <string>

#include "host/socket_io.hpp"

namespace tarvellon {

asio::awaitable<Status> write_to_driver(const SharedUsbipWriter& writer,
                                        std::span<const std::uint8_t> bytes) {
  // Held for the whole write, so two writers' messages never interleave on the socket.
  auto half = co_await writer->lock();
  const IoOutcome put =
      co_await write_all_eager(*half->socket, asio::buffer(bytes.data(), bytes.size()));
  if (put.ec)
    co_return Error(put.ec == asio::error::eof ? std::string("write zero") : put.ec.message());
  co_return Status{};
}

}  // namespace tarvellon
