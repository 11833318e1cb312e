// A listening socket on 127.0.0.1 at a port the kernel chose, for tests that play the peer a
// program connects to (a running instance holding its port, a device server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvellon::test {

class Listener {
 public:
  Listener();  // throws std::runtime_error when no socket can be bound and listened on
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Accepts one connection (waiting at most 2 s) and reads it until the peer closes it (at most
  // 2 s of silence): "<no connection>" when none came, "<no close>" appended when it stayed open.
  std::string receive_one();
  // Accepts one connection (waiting at most 5 s), reads its request head, answers `reply` and
  // closes it, as a running first instance does: the head, or "<no connection>".
  std::string answer_one(std::string_view reply);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarvellon::test
