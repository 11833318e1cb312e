// Preloaded (LD_PRELOAD) into a program, takes the kernel's socket diagnostics away from it as a
// kernel without them does. SOCK_DIAG_OFF=enoent: every request is answered with ENOENT, as by a
// kernel whose TCP diagnostics module is not there; otherwise the netlink socket cannot be made
// (EPROTONOSUPPORT), as in a kernel built without them. Everything else goes to the C library.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The end handed out as the diagnostics socket, and the one the answers are written to.
std::atomic<int> diag_end{-1};
std::atomic<int> kernel_end{-1};

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept {
  static const auto real = next<int (*)(int, int, int)>("socket");
  if (domain != AF_NETLINK || protocol != NETLINK_SOCK_DIAG) return real(domain, type, protocol);
  const char* mode = std::getenv("SOCK_DIAG_OFF");
  if (mode == nullptr || std::strcmp(mode, "enoent") != 0) {
    errno = EPROTONOSUPPORT;
    return -1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0, pair) != 0) return -1;
  kernel_end = pair[1];
  diag_end = pair[0];
  return pair[0];
}

extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
                          socklen_t to_size) {
  static const auto real =
      next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  if (fd < 0 || fd != diag_end.load() || size < sizeof(nlmsghdr))
    return real(fd, data, size, flags, to, to_size);
  struct {
    nlmsghdr head;
    nlmsgerr error;
  } reply{};
  std::memcpy(&reply.error.msg, data, sizeof(nlmsghdr));
  reply.head.nlmsg_len = sizeof reply;
  reply.head.nlmsg_type = NLMSG_ERROR;
  reply.head.nlmsg_seq = reply.error.msg.nlmsg_seq;
  reply.error.error = -ENOENT;
  if (::send(kernel_end.load(), &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply))
    return -1;
  return static_cast<ssize_t>(size);
}
