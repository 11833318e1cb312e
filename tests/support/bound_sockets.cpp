/*
 * Finds out whether the kernel's sock_diag netlink interface reports a TCP socket that is only
 * bound. It binds a loopback socket to a port the kernel picks, then asks for a dump of IPv4 TCP
 * sockets in the bound-but-inactive state. It answers true only if a record with that port comes
 * back.
 */
#include "support/bound_sockets.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "platform/process.hpp"

namespace tarvellon::test {

bool kernel_lists_bound_sockets() {
  // The state the kernel reports such sockets in, and asks to be named to list them.
  constexpr unsigned BOUND_INACTIVE = 13;
  platform::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick; getsockname writes the chosen port back into addr, to be matched
  // against the records below.
  if (::bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;

  platform::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // The state filter is a bit mask indexed by state number.
  request.body.idiag_states = 1U << BOUND_INACTIVE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (!diag.valid() || ::sendto(diag.get(), &request, sizeof request, 0,
                                reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  std::array<char, 32768> reply{};
  for (;;) {
    const ssize_t got = ::recv(diag.get(), reply.data(), reply.size(), 0);
    if (got <= 0) return false;
    // Walks each netlink message in one received chunk. A message too short for a socket record,
    // or one running past the bytes received, ends the search with false. So does a failed or
    // empty receive.
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(got);) {
      nlmsghdr head{};
      std::memcpy(&head, reply.data() + at, sizeof head);
      if (head.nlmsg_len < NLMSG_HDRLEN + sizeof(inet_diag_msg) ||
          head.nlmsg_len > static_cast<std::size_t>(got) - at)
        return false;
      inet_diag_msg found{};
      std::memcpy(&found, reply.data() + at + NLMSG_HDRLEN, sizeof found);
      // Such a socket is reported in its real state, TCP_CLOSE; only the request names it apart.
      if (found.id.idiag_sport == addr.sin_port) return true;
      // Messages start at aligned offsets, so the step rounds the length up.
      at += NLMSG_ALIGN(head.nlmsg_len);
    }
  }
}

}  // namespace tarvellon::test
