// Child processes whose output is read by the program: started without a shell, standard input
// empty, standard output and standard error each into a pipe that the caller reads to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::platform {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the descriptor is the caller's to close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A started child. The pipes' read ends and the process descriptor are the caller's; the child
// must be reaped with wait_child once it has exited.
struct ChildProcess {
  int pid = -1;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  // Becomes readable when the child exits; invalid when the kernel offers no process descriptor.
  UniqueFd exit_fd;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<std::uint32_t> code;
  int signal = 0;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Starts `program` (a path, not searched) with `args` after it, each passed as its own argument.
// Fails with the system's error text when the program cannot be started.
Result<ChildProcess> spawn_captured(const std::string& program,
                                    const std::vector<std::string>& args);

// Reaps `pid`, blocking until it has exited. Fails with the system's error text.
Result<ExitStatus> wait_child(int pid);

// Starts `program` with `args` in a session of its own, standard streams on /dev/null, and does
// not wait for it (a thread of ours reaps it when it ends, so it never lingers as a zombie). A
// `program` without '/' is searched on PATH. Fails with the system's error text when it cannot
// be started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarvellon::platform
