/*
 * Opens a blocking listening socket on the loopback address, bound to port 0 so the kernel picks a
 * free port, which getsockname then reports. receive_one and answer_one each accept one connection
 * with a receive timeout and read it synchronously on the calling thread, so the program under
 * test must connect from another thread or process.
 */
#include "support/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvellon::test {

Listener::Listener() {
  // SOCK_CLOEXEC keeps the descriptor out of any program the test starts with exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("listener");
  }
  // getsockname has filled `addr` with the port the kernel chose.
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  ::close(fd_);
}

namespace {

// One connection accepted on `listener` within `seconds`, whose reads wait as long; -1 when none
// came.
int accept_within(int listener, long seconds) {
  // On Linux, SO_RCVTIMEO on the listening socket also bounds the blocking accept; the same limit
  // on the accepted socket makes each recv wait at most `seconds`.
  timeval limit{seconds, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const int c = ::accept(listener, nullptr, nullptr);
  if (c >= 0) ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return c;
}

}  // namespace

std::string Listener::receive_one() {
  const int c = accept_within(fd_, 2);
  if (c < 0) return "<no connection>";
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  // A negative recv means the timeout passed while the peer kept the connection open.
  if (n < 0) got += "<no close>";
  ::close(c);
  return got;
}

std::string Listener::answer_one(std::string_view reply) {
  const int c = accept_within(fd_, 5);
  if (c < 0) return "<no connection>";
  std::string got;
  char buf[256];
  // Reads until the blank line that ends the head; bytes that came after it in the same recv stay
  // in `got`.
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(c);
  return got;
}

}  // namespace tarvellon::test
