/*
 * Checks that close_on_exec_all sets FD_CLOEXEC on a socket and a pipe opened without it, and
 * leaves the flags of standard input as they were.
 */
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvellon {
namespace {

TEST(CloseOnExecAll, MarksOpenDescriptorsButNotTheStandardStreams) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // as a library opens it: inheritable
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Descriptors 0 to 2 are the standard streams, which must stay inheritable.
  ASSERT_GE(sock, 3);
  const int stdin_flags = ::fcntl(0, F_GETFD);
  for (int fd : {sock, pipe_fds[0], pipe_fds[1]}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  platform::close_on_exec_all();

  for (int fd : {sock, pipe_fds[0], pipe_fds[1]}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    ::close(fd);
  }
  EXPECT_EQ(::fcntl(0, F_GETFD), stdin_flags);
}

}  // namespace
}  // namespace tarvellon
