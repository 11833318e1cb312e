// The kernel's socket diagnostics answer for one exact connection: the peer's socket is the one
// whose local address and port are our peer's and whose remote ones are ours.
#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/process.hpp"

namespace tarvellon::platform {
namespace {

std::string os_error(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

// One end of the connection as the diagnostics request spells it: address words and port in
// network order.
struct End {
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;
};

// `where`'s address and port; false for a family other than IPv4 and IPv6.
bool to_end(const sockaddr_storage& where, End& end) {
  if (where.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(where);
    end.address[0] = v4.sin_addr.s_addr;
    end.port = v4.sin_port;
    return true;
  }
  if (where.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(where);
    std::memcpy(end.address.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    end.port = v6.sin6_port;
    return true;
  }
  return false;
}

// Netlink messages and their headers start at multiples of 4 bytes.
constexpr std::size_t aligned(std::size_t size) {
  return (size + 3) & ~std::size_t{3};
}
constexpr std::size_t HEADER_SIZE = aligned(sizeof(nlmsghdr));

struct Request {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

// One diagnostics socket for the process, opened at the first lookup and kept (reopened after a
// failure), so a lookup takes no descriptor of its own: a server whose descriptors are used up
// still tells its connections apart. Lookups of different threads take turns on it.
struct DiagSocket {
  std::mutex mu;
  UniqueFd fd;
  std::uint32_t seq = 0;
};

DiagSocket& diag_socket() {
  static DiagSocket* const socket = new DiagSocket();  // kept for the process's whole life
  return *socket;
}

// What one datagram of the reply says about the request numbered `seq`.
struct Answer {
  bool ours = false;  // a message of that request was in it
  std::optional<Result<std::uint32_t>> result;
};

Answer read_answer(const char* data, std::size_t total, std::uint32_t seq, const End& peer,
                   const End& local) {
  Answer answer;
  for (std::size_t at = 0; at + HEADER_SIZE <= total;) {
    nlmsghdr head{};
    std::memcpy(&head, data + at, sizeof head);
    if (head.nlmsg_len < HEADER_SIZE || head.nlmsg_len > total - at) break;
    const char* body = data + at + HEADER_SIZE;
    const std::size_t body_size = head.nlmsg_len - HEADER_SIZE;
    at += aligned(head.nlmsg_len);
    if (head.nlmsg_seq != seq) continue;  // left over from an earlier, failed lookup
    answer.ours = true;
    if (head.nlmsg_type == NLMSG_ERROR && body_size >= sizeof(nlmsgerr)) {
      nlmsgerr failure{};
      std::memcpy(&failure, body, sizeof failure);
      if (failure.error == -ENOENT) {
        answer.result = Error("el socket de la otra punta no existe");
      } else {
        answer.result = Error(os_error("diagnóstico de sockets", -failure.error));
      }
      return answer;
    }
    if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_size < sizeof(inet_diag_msg)) continue;
    inet_diag_msg found{};
    std::memcpy(&found, body, sizeof found);
    if (found.id.idiag_sport != peer.port || found.id.idiag_dport != local.port) continue;
    // A socket without an inode has no owner left (closed by its program; a socket in its last
    // states is even reported as root's).
    if (found.idiag_inode == 0) {
      answer.result = Error("la otra punta ya cerró su socket");
    } else {
      answer.result = found.idiag_uid;
    }
    return answer;
  }
  return answer;
}

}  // namespace

Result<std::uint32_t> peer_owner(int fd) {
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0)
    return Error(os_error("no es un socket", errno));
  if (type != SOCK_STREAM) return Error("no es un socket TCP");
  sockaddr_storage local_addr{};
  sockaddr_storage peer_addr{};
  socklen_t local_len = sizeof local_addr;
  socklen_t peer_len = sizeof peer_addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_addr), &local_len) != 0)
    return Error(os_error("dirección local", errno));
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len) != 0)
    return Error(os_error("dirección de la otra punta", errno));
  End local;
  End peer;
  if (!to_end(local_addr, local) || !to_end(peer_addr, peer) ||
      local_addr.ss_family != peer_addr.ss_family)
    return Error("no es un socket TCP de IPv4 ni de IPv6");

  DiagSocket& diag = diag_socket();
  std::lock_guard lock(diag.mu);
  if (!diag.fd.valid()) {
    diag.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.fd.valid()) return Error(os_error("diagnóstico de sockets", errno));
  }
  const std::uint32_t seq = ++diag.seq;

  Request request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.head.nlmsg_seq = seq;
  request.body.sdiag_family = static_cast<std::uint8_t>(local_addr.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = peer.port;
  request.body.id.idiag_dport = local.port;
  std::memcpy(request.body.id.idiag_src, peer.address.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, local.address.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    const int err = errno;
    diag.fd.reset();
    return Error(os_error("petición de diagnóstico de sockets", err));
  }

  // The kernel answers within the send, so the reply is already queued: reading never waits.
  std::array<char, 8192> reply{};
  for (;;) {
    const ssize_t got = ::recv(diag.fd.get(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      diag.fd.reset();
      return Error(os_error("respuesta de diagnóstico de sockets", err));
    }
    Answer answer = read_answer(reply.data(), static_cast<std::size_t>(got), seq, peer, local);
    if (answer.result) return std::move(*answer.result);
    if (answer.ours) return Error("el diagnóstico de sockets no describe la otra punta");
  }
}

}  // namespace tarvellon::platform
