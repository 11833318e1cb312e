/*
 * Blocking socket helpers for the tool's two client roles. import_device connects to a USB/IP
 * server, sends the import request, checks the reply header and device record, then hands over the
 * socket with time-outs cleared and TCP_NODELAY set. control_request writes one line on a unix
 * socket and collects the reply until the peer closes. Each send and receive is bounded through
 * SO_RCVTIMEO and SO_SNDTIMEO, so a time-out shows up as EAGAIN, which the read and write loops
 * report as "timed out". Fd closes the socket on every early return until release hands it on.
 */
#include "usbip_tool/client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tarvellon::usbip_tool {
namespace {

using namespace tarvellon::protocol;

std::string errno_text(int err) {
  return std::strerror(err);
}

// Splits the limit into seconds and microseconds; 1500 ms becomes 1 s plus 500000 us. A zero limit
// gives a zero timeval, which disables the time-out.
void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // An interrupted call is retried from the same position.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno == EAGAIN ? "timed out" : errno_text(errno));
    if (n == 0) return Error("write zero");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno == EAGAIN ? "timed out" : errno_text(errno));
    // recv returning 0 means the peer closed before all the expected bytes arrived.
    if (n == 0) return Error("connection closed early");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Owns one descriptor and closes it in the destructor unless release has taken it. A negative
// value means it owns nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<int> connect_tcp(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Error(::gai_strerror(rc));
  }
  std::string last = "no address";
  int fd = -1;
  // Tries each resolved address in turn and keeps the first that connects. If none does, the error
  // from the last attempt is returned.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    set_timeouts(fd, limit);  // SO_SNDTIMEO bounds connect as well
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    // A connect cut short by the send time-out fails with EINPROGRESS, so it is reported as a
    // time-out.
    last = errno == EINPROGRESS ? "timed out" : errno_text(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return Error(last);
  return fd;
}

}  // namespace

Result<Imported> import_device(const std::string& host, std::uint16_t tcp_port,
                               const std::string& busid, std::chrono::milliseconds limit) {
  const std::string where = host + ":" + std::to_string(tcp_port);
  // The request is encoded before connecting, so a bad bus id fails without any network traffic.
  auto request = encode_import_request(busid);
  if (!request) return to_error(request.error()).context("bus id " + busid);
  auto connected = connect_tcp(host, tcp_port, limit);
  if (!connected) return std::move(connected).error().context("cannot connect to " + where);
  Fd fd(*connected);

  if (auto st = write_all(fd.get(), request->data(), request->size()); !st) {
    return std::move(st).error().context("import request to " + where);
  }
  std::array<std::uint8_t, OP_HEADER_SIZE> head{};
  if (auto st = read_exact(fd.get(), head.data(), head.size()); !st) {
    return std::move(st).error().context("import reply from " + where);
  }
  const OpHeader op = decode_op_header(head);
  // The version and code are checked before the status, so a reply of the wrong kind is never read
  // as a refusal.
  if (op.version != USBIP_VERSION || op.code != OP_REP_IMPORT) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "unexpected reply (version 0x%04x, code 0x%04x)", op.version,
                  op.code);
    return Error(buf).context("import reply from " + where);
  }
  if (op.status != 0) {
    return Error("import of " + busid + " refused by " + where + " (status " +
                 std::to_string(op.status) + ")");
  }
  std::array<std::uint8_t, DEVICE_RECORD_SIZE> record{};
  if (auto st = read_exact(fd.get(), record.data(), record.size()); !st) {
    return std::move(st).error().context("import reply from " + where);
  }
  Imported imported;
  imported.device = decode_device_record(record);
  // The device record must name the bus id that was asked for.
  if (imported.device.busid != busid) {
    return Error("the reply names bus id '" + imported.device.busid + "', not '" + busid + "'")
        .context("import reply from " + where);
  }
  // From here the socket carries the long-lived command stream, so the time-outs are cleared and
  // reads may block indefinitely.
  set_timeouts(fd.get(), std::chrono::milliseconds(0));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Released so that Fd does not close the socket now handed to the caller.
  imported.fd = fd.release();
  return imported;
}

Result<std::string> control_request(const std::string& path, const std::string& request,
                                    std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, so a path as long as the array is
  // refused.
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error(errno_text(errno));
  set_timeouts(fd.get(), limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(errno_text(errno)).context("control socket " + path);
  }
  const std::string line = request + "\n";
  if (auto st =
          write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
      !st) {
    return std::move(st).error().context("control socket " + path);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buf[4096];
  // Reads until the peer closes. Each recv is bounded by the limit, but the reply as a whole is
  // not.
  while (true) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Error(errno == EAGAIN ? "timed out" : errno_text(errno))
          .context("control socket " + path);
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

}  // namespace tarvellon::usbip_tool
