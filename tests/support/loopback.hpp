// A connected TCP pair on 127.0.0.1 on an io_context of its own, for tests of the socket layer:
// `near` is the end under test, `far` plays the peer; neither delays small writes.
#pragma once

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <string>

namespace tarvellon::test {

struct LoopbackPair {
  asio::io_context ctx;
  asio::ip::tcp::socket near{ctx};
  asio::ip::tcp::socket far{ctx};

  LoopbackPair() {
    using asio::ip::tcp;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    near.connect(acceptor.local_endpoint());
    far = acceptor.accept();
    near.set_option(tcp::no_delay(true));
    far.set_option(tcp::no_delay(true));
  }
  // Writes `text` from the peer's end, whole, before returning.
  void send(const std::string& text) { asio::write(far, asio::buffer(text)); }
};

}  // namespace tarvellon::test
