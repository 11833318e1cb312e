/*
 * Forks a child that drops to OTHER_ACCOUNT's user and groups and then, as the Plan says, listens
 * on a loopback port or connects to it, sending the request on each connection and reading the
 * replies. The child writes a fixed-size ChildReport into one pipe, then blocks on a second pipe
 * until the parent closes it; if it listened, it then drains its queue and writes a second
 * Outcome. outcome() reads the first report once and caches it. end_listening() needs that report,
 * then releases the child and reads the second one. The destructor closes both pipes and reaps the
 * child.
 */
#include "support/other_account.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tarvellon::test {

namespace {

// The child's steps that can fail; their names make the failure's text.
enum class Step : int {
  none,
  setgroups,
  setresgid,
  setresuid,
  listen,
  socket,
  bind_device,
  connect,
  report
};
// Indexed by Step's value, so the entries follow the enum's order; none maps to the empty string.
constexpr const char* STEP_NAMES[] = {
    "",       "setgroups",       "setresgid", "setresuid",   "listen",
    "socket", "SO_BINDTODEVICE", "connect",   "report write"};

// What the child writes once: its outcome, or the step that failed and its errno.
struct ChildReport {
  // The struct goes through the pipe as raw bytes between the two processes of one program, so
  // both sides share its layout.
  Step failed = Step::none;
  int error = 0;
  OtherAccountClients::Outcome outcome;
};

}  // namespace

// Checks only the effective user id; the child needs root for setgroups, setresgid and setresuid.
std::optional<std::string> other_account_unavailable() {
  if (::geteuid() != 0) return "playing another account needs root (setresuid to 65534)";
  return std::nullopt;
}

OtherAccountClients::OtherAccountClients(Plan plan)
    : plan_(std::move(plan)), fds_(std::max<std::size_t>(plan_.connections, 1), -1) {
  int report[2];
  int release[2];
  // If either pipe cannot be made, the constructor returns without forking.
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  // Everything the child needs is made here: after fork, in a process with threads, it may only
  // make plain system calls.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(plan_.port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(plan_.port);
  v6.sin6_addr = in6addr_loopback;
  const int family = plan_.ipv6 ? AF_INET6 : AF_INET;
  const auto* where =
      plan_.ipv6 ? reinterpret_cast<const sockaddr*>(&v6) : reinterpret_cast<const sockaddr*>(&v4);
  const socklen_t where_len = plan_.ipv6 ? sizeof v6 : sizeof v4;
  int* const fds = fds_.data();
  const char* const request = plan_.request.data();
  const std::size_t request_len = plan_.request.size();

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only the two pipe ends stay open: copies of the test's own sockets would keep them alive.
    const int keep_low = std::min(report[1], release[0]);
    const int keep_high = std::max(report[1], release[0]);
    ::close_range(3, static_cast<unsigned>(keep_low - 1), 0);
    ::close_range(static_cast<unsigned>(keep_low + 1), static_cast<unsigned>(keep_high - 1), 0);
    ::close_range(static_cast<unsigned>(keep_high + 1), ~0U, 0);
    // The parent names the step and its errno: strerror is no call for a forked child.
    const auto fail = [&report](Step step) {
      // errno is read before write can change it; exit status 10 marks a failed step.
      const ChildReport failed{step, errno, {}};
      (void)::write(report[1], &failed, sizeof failed);
      ::_exit(10);
    };
    // Supplementary groups go first and the user id goes last: once the user id is no longer root,
    // the group changes would be refused.
    if (::setgroups(0, nullptr) != 0) fail(Step::setgroups);
    if (::setresgid(OTHER_ACCOUNT, OTHER_ACCOUNT, OTHER_ACCOUNT) != 0) fail(Step::setresgid);
    if (::setresuid(OTHER_ACCOUNT, OTHER_ACCOUNT, OTHER_ACCOUNT) != 0) fail(Step::setresuid);
    ChildReport done;
    Outcome& out = done.outcome;
    int listener = -1;
    if (plan_.listen) {
      listener = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in6 bound{};  // large enough for either family; the port is at the same place
      socklen_t bound_len = sizeof bound;
      // bound_only binds without listen, holding the port while nothing accepts on it.
      if (listener < 0 || ::bind(listener, where, where_len) != 0 ||
          (!plan_.bound_only && ::listen(listener, 16) != 0) ||
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0)
        fail(Step::listen);
      // This is the kernel's chosen port when plan_.port is 0.
      out.port = ntohs(bound.sin6_port);
    }
    for (std::size_t i = 0; i < plan_.connections; ++i) {
      const int fd = ::socket(family, SOCK_STREAM, 0);
      if (fd < 0) fail(Step::socket);
      if (plan_.loopback_device &&
          ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", sizeof "lo") != 0)
        fail(Step::bind_device);
      if (::connect(fd, where, where_len) != 0) fail(Step::connect);
      // Descriptors go into the buffer the parent allocated, so the child allocates nothing;
      // out.connected counts them.
      fds[out.connected++] = fd;
      // A send that returns 0 or fails ends this connection's request, and the loop goes on to the
      // next connection.
      for (std::size_t sent = 0; sent < request_len;) {
        const ssize_t n = ::send(fd, request + sent, request_len - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // already closed by the server
        sent += static_cast<std::size_t>(n);
      }
    }
    // Each connection is read to its end, waiting up to 5 s of silence; a clean end or a reset
    // counts as closed, a timeout does not.
    if (plan_.read_replies) {
      for (std::size_t i = 0; i < out.connected; ++i) {
        timeval limit{5, 0};
        ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
          if (n > 0) {
            out.reply_bytes += static_cast<std::size_t>(n);
            continue;
          }
          if (n == 0 || errno == ECONNRESET) ++out.closed;
          break;
        }
      }
    }
    // This is the first report, the one outcome() waits for.
    if (::write(report[1], &done, sizeof done) != static_cast<ssize_t>(sizeof done))
      fail(Step::report);
    char byte;
    // Blocks until the parent closes its write end, in end_listening or the destructor; read then
    // returns 0.
    while (::read(release[0], &byte, 1) > 0) {
    }
    if (listener >= 0) {
      // Whatever reached the listener waits in its queue, accepted or not.
      Outcome reached;
      // Non-blocking accepts and reads drain only what is already queued and stop at EAGAIN.
      for (int conn; (conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        ++reached.connected;
        char buf[4096];
        for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;)
          reached.reply_bytes += static_cast<std::size_t>(n);
      }
      // This second report is read by end_listening; exit status 13 marks a failed write of it.
      if (::write(report[1], &reached, sizeof reached) != static_cast<ssize_t>(sizeof reached))
        ::_exit(13);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  // The parent keeps the read end of report and the write end of release.
  report_ = report[0];
  release_ = release[1];
  // A failed fork closes both ends, so later calls find no report and return nothing.
  if (pid_ < 0) {
    ::close(report_);
    ::close(release_);
    report_ = release_ = -1;
  }
}

OtherAccountClients::~OtherAccountClients() {
  // Closing release_ first frees a child blocked on its read, so waitpid does not wait on that; a
  // wait interrupted by a signal is retried.
  if (release_ >= 0) ::close(release_);
  if (report_ >= 0) ::close(report_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Needs the first report within `limit`; closing release_ then lets the child drain its listener
// and send the second Outcome, which gets its own `limit`. Without a listener the child exits
// without writing, and the short read returns nothing. A second call finds release_ closed and
// returns nothing.
std::optional<OtherAccountClients::Outcome> OtherAccountClients::end_listening(
    std::chrono::milliseconds limit) {
  if (!outcome(limit) || release_ < 0) return std::nullopt;
  ::close(release_);
  release_ = -1;
  pollfd p{report_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  Outcome got;
  if (::read(report_, &got, sizeof got) != static_cast<ssize_t>(sizeof got)) return std::nullopt;
  return got;
}

// Returns the cached outcome once one has been read; otherwise it waits up to `limit` for the
// report. A failed step is recorded as a gtest failure naming the step and its errno text, and
// nothing is returned. A timeout returns nothing, but a later call can still read the report.
std::optional<OtherAccountClients::Outcome> OtherAccountClients::outcome(
    std::chrono::milliseconds limit) {
  if (outcome_ || report_ < 0) return outcome_;
  pollfd p{report_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  ChildReport got;
  if (::read(report_, &got, sizeof got) != static_cast<ssize_t>(sizeof got)) return std::nullopt;
  if (got.failed != Step::none) {
    ADD_FAILURE() << "the other account's process failed: "
                  << STEP_NAMES[static_cast<int>(got.failed)] << ": "
                  << std::system_category().message(got.error);
    return std::nullopt;
  }
  outcome_ = got.outcome;
  return outcome_;
}

}  // namespace tarvellon::test
