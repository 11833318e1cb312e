// Two sources of socket owners. The kernel's socket diagnostics answer for one exact connection
// (the peer's socket is the one whose local address and port are our peer's and whose remote
// ones are ours) and dump the listeners (and bound-only sockets) of one port; /proc/net/tcp and
// /proc/net/tcp6 list every socket with its owner and are read line by line where the
// diagnostics are missing, once for all the connections asked about together.
#include "platform/peer_owner.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/process.hpp"

namespace tarvellon::platform {
namespace {

std::string os_error(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

// One end of a connection as both sources spell it: address words and port in network order;
// an IPv4 address in the first word.
struct End {
  int family = AF_INET;
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;
  friend auto operator<=>(const End&, const End&) = default;
};

// `where`'s address and port; false for a family other than IPv4 and IPv6.
bool to_end(const sockaddr_storage& where, End& end) {
  end.family = where.ss_family;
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

// An IPv4 address seen through a dual-stack IPv6 socket (::ffff:a.b.c.d) as the IPv4 one: such a
// socket is listed in tcp6, its peer's perhaps in tcp.
End plain(End end) {
  if (end.family == AF_INET6 && end.address[0] == 0 && end.address[1] == 0 &&
      end.address[2] == htonl(0xFFFF)) {
    end.family = AF_INET;
    end.address = {end.address[3], 0, 0, 0};
  }
  return end;
}

// How directly a socket bound to `bound` (in its socket's family) takes connections to `at`, as
// the kernel prefers them (0 first); nothing when it takes none. For 127.0.0.1: bound to it over
// IPv4, then over IPv6 (::ffff:127.0.0.1), then the IPv4 wildcard, then an IPv6 one that takes
// IPv4 too. For ::1: bound to ::1, then the IPv6 wildcard, IPv6-only or not.
std::optional<int> holder_rank(Loopback at, const End& bound, bool v6_only) {
  constexpr std::array<std::uint32_t, 4> ANY{};
  if (at == Loopback::v6) {
    if (bound.family != AF_INET6) return std::nullopt;
    if (bound.address == std::array<std::uint32_t, 4>{0, 0, 0, htonl(1)}) return 0;
    if (bound.address == ANY) return 1;
    return std::nullopt;
  }
  const bool over_v6 = bound.family == AF_INET6;
  const End address = plain(bound);
  if (address.family == AF_INET) {
    if (address.address[0] == htonl(INADDR_LOOPBACK)) return over_v6 ? 1 : 0;
    if (address.address[0] == 0) return over_v6 ? 3 : 2;
    return std::nullopt;
  }
  if (!v6_only && address.address == ANY) return 3;
  return std::nullopt;
}

// The socket that takes the connections, of those seen so far.
class BestHolder {
 public:
  void offer(std::optional<int> rank, std::uint32_t uid) {
    if (rank && (!rank_ || *rank < *rank_)) {
      rank_ = rank;
      uid_ = uid;
    }
  }
  std::optional<std::uint32_t> owner() const {
    if (!rank_) return std::nullopt;
    return uid_;
  }

 private:
  std::optional<int> rank_;
  std::uint32_t uid_ = 0;
};

// What one source says of one lookup.
enum class Verdict {
  told,       // `uid`: the peer's owner, or the port holder's (none when nothing holds it)
  closed,     // the peer's socket has no owner left: its program closed it
  not_found,  // no such peer socket
  missing,    // the source does not exist here (`why`)
  failed,     // the source could not be asked (`why`)
};
struct Answer {
  Verdict verdict = Verdict::failed;
  std::optional<std::uint32_t> uid;
  std::string why;
  bool listening = false;  // a port holder's
};

Answer told(std::optional<std::uint32_t> uid, bool listening = false) {
  return {Verdict::told, uid, {}, listening};
}
Answer failed(std::string why) {
  return {Verdict::failed, std::nullopt, std::move(why)};
}
bool tells(const Answer& answer) {
  return answer.verdict == Verdict::told || answer.verdict == Verdict::closed;
}

// A missing source's `why` is its bare cause, as sock_diag_missing gives it.
Error failure_of(const Answer& answer) {
  if (answer.verdict == Verdict::missing)
    return Error(answer.why).context("diagnóstico de sockets");
  return Error(answer.why);
}

Result<std::uint32_t> peer_result(const Answer& answer) {
  switch (answer.verdict) {
    case Verdict::told:
      return *answer.uid;
    case Verdict::closed:
      // A socket without an inode has no owner left (closed by its program; a socket in its last
      // states is even reported as root's).
      return Error("la otra punta ya cerró su socket");
    case Verdict::not_found:
      return Error("el socket de la otra punta no existe");
    case Verdict::missing:
    case Verdict::failed:
      break;
  }
  return failure_of(answer);
}

Result<std::optional<PortHolder>> holder_result(const Answer& answer) {
  if (answer.verdict != Verdict::told) return failure_of(answer);
  if (!answer.uid) return Result<std::optional<PortHolder>>(std::nullopt);
  return Result<std::optional<PortHolder>>(PortHolder{*answer.uid, answer.listening});
}

// Why the socket diagnostics are missing, once found out; kept for the process's whole life.
struct MissingNote {
  std::atomic<bool> known{false};
  std::mutex mu;
  std::string why;
};

MissingNote& missing_note() {
  static MissingNote* const note = new MissingNote();
  return *note;
}

void note_missing(const std::string& why) {
  MissingNote& note = missing_note();
  std::lock_guard lock(note.mu);
  if (note.known.load(std::memory_order_relaxed)) return;
  note.why = why;
  note.known.store(true, std::memory_order_release);
}

bool known_missing() {
  return missing_note().known.load(std::memory_order_acquire);
}

// Set once the diagnostics have answered a request: from then on their ENOENT to an exact
// request can only mean that the socket is gone. /proc is not read to tell it apart: a socket it
// lists that the exact request does not find is one the request cannot name (bound to another
// device), not a sign that the diagnostics are missing.
std::atomic<bool>& diag_present() {
  static std::atomic<bool> present{false};
  return present;
}

// ---- The kernel's socket diagnostics ----

// Netlink messages, their headers and attributes start at multiples of 4 bytes.
constexpr std::size_t aligned(std::size_t size) {
  return (size + 3) & ~std::size_t{3};
}
constexpr std::size_t HEADER_SIZE = aligned(sizeof(nlmsghdr));

// The kernel answers ENOENT for a protocol it has no diagnostics for.
constexpr const char* NO_TCP_DIAG = "el núcleo no lo ofrece para TCP";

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

Request tcp_request(int family, std::uint16_t flags) {
  Request request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = flags;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// Numbers `request` and sends it, opening the socket first when needed; what went wrong, if
// anything. The caller holds diag.mu.
std::optional<Answer> send_request(DiagSocket& diag, Request& request) {
  if (!diag.fd.valid()) {
    diag.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.fd.valid()) {
      const int err = errno;
      // Short of descriptors or memory is for now; any other refusal is this kernel's or
      // sandbox's for good.
      const bool for_now = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
      if (for_now) return failed(os_error("diagnóstico de sockets", err));
      return Answer{Verdict::missing, std::nullopt, std::system_category().message(err)};
    }
  }
  request.head.nlmsg_seq = ++diag.seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    const int err = errno;
    diag.fd.reset();
    return failed(os_error("petición de diagnóstico de sockets", err));
  }
  return std::nullopt;
}

// One datagram of the reply into `into`: its size, or what went wrong. The kernel queues the
// answer within the send (and each next part of a dump within the read of the one before), so
// reading never waits.
std::variant<std::size_t, Answer> read_reply(DiagSocket& diag, std::span<char> into) {
  for (;;) {
    const ssize_t got = ::recv(diag.fd.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    const int err = errno;
    diag.fd.reset();
    return failed(os_error("respuesta de diagnóstico de sockets", err));
  }
}

// Calls `on(type, body, body_size)` for each message of the request numbered `seq` in one
// datagram, while it returns true. Messages of other numbers are left over from an earlier,
// failed lookup. Whether any message was of `seq`.
template <class On>
bool each_message(const char* data, std::size_t total, std::uint32_t seq, On&& on) {
  bool ours = false;
  for (std::size_t at = 0; at + HEADER_SIZE <= total;) {
    nlmsghdr head{};
    std::memcpy(&head, data + at, sizeof head);
    if (head.nlmsg_len < HEADER_SIZE || head.nlmsg_len > total - at) break;
    const char* body = data + at + HEADER_SIZE;
    const std::size_t body_size = head.nlmsg_len - HEADER_SIZE;
    at += aligned(head.nlmsg_len);
    if (head.nlmsg_seq != seq) continue;
    ours = true;
    if (!on(head.nlmsg_type, body, body_size)) break;
  }
  return ours;
}

// The error number of an NLMSG_ERROR body; 0 for an acknowledgement.
int error_of(const char* body, std::size_t size) {
  if (size < sizeof(nlmsgerr)) return EPROTO;
  nlmsgerr failure{};
  std::memcpy(&failure, body, sizeof failure);
  return -failure.error;
}

// The peer's socket as the kernel finds it for a request naming interface `device` (0: none).
Answer diag_exact(const End& local, const End& peer, std::uint32_t device) {
  DiagSocket& diag = diag_socket();
  std::lock_guard lock(diag.mu);
  Request request = tcp_request(local.family, NLM_F_REQUEST);
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = peer.port;
  request.body.id.idiag_dport = local.port;
  request.body.id.idiag_if = device;
  std::memcpy(request.body.id.idiag_src, peer.address.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, local.address.data(), sizeof request.body.id.idiag_dst);
  if (auto refused = send_request(diag, request)) return std::move(*refused);

  std::array<char, 8192> reply{};
  for (;;) {
    auto got = read_reply(diag, reply);
    if (auto* wrong = std::get_if<Answer>(&got)) return std::move(*wrong);
    std::optional<Answer> answer;
    const bool ours =
        each_message(reply.data(), std::get<std::size_t>(got), request.head.nlmsg_seq,
                     [&](std::uint16_t type, const char* body, std::size_t size) {
                       if (type == NLMSG_ERROR) {
                         const int err = error_of(body, size);
                         answer = err == ENOENT ? Answer{Verdict::not_found, std::nullopt, {}}
                                                : failed(os_error("diagnóstico de sockets", err));
                         return false;
                       }
                       if (type != SOCK_DIAG_BY_FAMILY || size < sizeof(inet_diag_msg)) return true;
                       inet_diag_msg found{};
                       std::memcpy(&found, body, sizeof found);
                       if (found.id.idiag_sport != peer.port || found.id.idiag_dport != local.port)
                         return true;
                       answer = found.idiag_inode == 0 ? Answer{Verdict::closed, std::nullopt, {}}
                                                       : told(found.idiag_uid);
                       return false;
                     });
    if (answer) return std::move(*answer);
    if (ours) return failed("el diagnóstico de sockets no describe la otra punta");
  }
}

// The loopback device's index; 0 while it cannot be found out.
std::uint32_t loopback_device() {
  static std::atomic<std::uint32_t> known{0};
  std::uint32_t index = known.load(std::memory_order_relaxed);
  if (index == 0) {
    index = ::if_nametoindex("lo");
    known.store(index, std::memory_order_relaxed);
  }
  return index;
}

Answer diag_peer(const End& local, const End& peer) {
  Answer exact = diag_exact(local, peer, 0);
  if (exact.verdict != Verdict::not_found) return exact;
  // A socket bound to a device is found only by a request that names it; any account may bind
  // its socket to the loopback device, the one a connection to 127.0.0.1 or ::1 runs over.
  const std::uint32_t loopback = loopback_device();
  if (loopback == 0) return exact;
  return diag_exact(local, peer, loopback);
}

// The INET_DIAG_SKV6ONLY attribute after a listener's message (IPv6 sockets only); false when
// the kernel sends none.
bool v6_only(const char* body, std::size_t size) {
  for (std::size_t at = aligned(sizeof(inet_diag_msg)); at + sizeof(nlattr) <= size;) {
    nlattr attr{};
    std::memcpy(&attr, body + at, sizeof attr);
    if (attr.nla_len < sizeof attr || attr.nla_len > size - at) break;
    constexpr std::size_t attr_header = aligned(sizeof attr);
    if (attr.nla_type == INET_DIAG_SKV6ONLY && attr.nla_len > attr_header)
      return body[at + attr_header] != 0;
    at += aligned(attr.nla_len);
  }
  return false;
}

// A dump that ended with `err`: a dump of a protocol with diagnostics never fails with ENOENT.
Answer dump_failure(int err) {
  if (err == ENOENT) return Answer{Verdict::missing, std::nullopt, NO_TCP_DIAG};
  return failed(os_error("diagnóstico de sockets", err));
}

// Dumps `family`'s TCP sockets in `states` (the kernel narrows listeners to `port`, not every
// other state), calling `on(found, body, size)` for each. What went wrong, if anything.
template <class On>
std::optional<Answer> dump(int family, std::uint32_t states, std::uint16_t port, On&& on) {
  DiagSocket& diag = diag_socket();
  std::lock_guard lock(diag.mu);
  // The kernel writes the parts of a dump at most this large.
  std::vector<char> reply(32768);
  Request request = tcp_request(family, NLM_F_REQUEST | NLM_F_DUMP);
  request.body.idiag_states = states;
  request.body.id.idiag_sport = htons(port);
  if (auto refused = send_request(diag, request)) return refused;
  for (bool done = false; !done;) {
    auto got = read_reply(diag, reply);
    if (auto* wrong = std::get_if<Answer>(&got)) return std::move(*wrong);
    std::optional<Answer> stop;
    each_message(reply.data(), std::get<std::size_t>(got), request.head.nlmsg_seq,
                 [&](std::uint16_t type, const char* body, std::size_t size) {
                   if (type == NLMSG_DONE || type == NLMSG_ERROR) {
                     // A dump's own failure comes as a negative number in its end.
                     int err = 0;
                     if (type == NLMSG_ERROR) {
                       err = error_of(body, size);
                     } else if (size >= sizeof err) {
                       std::memcpy(&err, body, sizeof err);
                       err = -err;
                     }
                     if (err != 0) stop = dump_failure(err);
                     done = true;
                     return false;
                   }
                   if (type != SOCK_DIAG_BY_FAMILY || size < sizeof(inet_diag_msg)) return true;
                   inet_diag_msg found{};
                   std::memcpy(&found, body, sizeof found);
                   on(found, body, size);
                   return true;
                 });
    if (stop) return stop;
  }
  return std::nullopt;
}

// Whether this kernel has diagnostics for TCP over `family`: a dump of no state at all walks no
// table, and fails with ENOENT only where the protocol has none.
Answer diag_probe(int family) {
  if (auto wrong = dump(family, 0, 0, [](const inet_diag_msg&, const char*, std::size_t) {}))
    return std::move(*wrong);
  return told(std::nullopt);
}

// A socket bound to a port without listening (TCP_BOUND_INACTIVE, Linux 6.9 and later; older
// headers lack the name). The kernel lists such sockets only when this bit is asked for, and
// reports them in state TCP_CLOSE; an older kernel lists none and the dump still succeeds.
constexpr int BOUND_INACTIVE = 13;

Answer diag_holder(Loopback at, std::uint16_t port) {
  BestHolder listener;
  BestHolder bound_only;
  for (int family : {AF_INET, AF_INET6}) {
    // No IPv4 socket takes connections to ::1.
    if (at == Loopback::v6 && family == AF_INET) continue;
    auto wrong =
        dump(family, (1U << TCP_LISTEN) | (1U << BOUND_INACTIVE), port,
             [&](const inet_diag_msg& found, const char* body, std::size_t size) {
               if (found.id.idiag_sport != htons(port) || found.idiag_inode == 0) return;
               End bound;
               bound.family = found.idiag_family;
               std::memcpy(bound.address.data(), found.id.idiag_src, sizeof bound.address);
               bound.port = found.id.idiag_sport;
               const auto rank = holder_rank(at, bound, v6_only(body, size));
               if (found.idiag_state == TCP_LISTEN) {
                 listener.offer(rank, found.idiag_uid);
               } else if (found.idiag_state == TCP_CLOSE || found.idiag_state == BOUND_INACTIVE) {
                 bound_only.offer(rank, found.idiag_uid);
               }
             });
    if (wrong) return std::move(*wrong);
  }
  if (listener.owner()) return told(listener.owner(), true);
  return told(bound_only.owner(), false);
}

// ---- /proc/net/tcp and /proc/net/tcp6 ----

struct ProcTable {
  const char* path;
  int family;
};
constexpr ProcTable PROC_TABLES[] = {{"/proc/net/tcp", AF_INET}, {"/proc/net/tcp6", AF_INET6}};

// A listening socket's state as the tables write it (TCP_LISTEN).
constexpr std::uint32_t PROC_LISTEN = 0x0A;

// One socket's line.
struct ProcRow {
  End local;
  End remote;
  std::uint32_t state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

template <class Number>
bool parse_number(std::string_view text, Number& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// An end as the tables write it: the address words in hexadecimal as this computer reads them
// (8 digits for IPv4, 32 for IPv6), a colon, the port in 4 hexadecimal digits.
bool parse_end(std::string_view text, int family, End& end) {
  const std::size_t digits = family == AF_INET ? 8 : 32;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  end.family = family;
  for (std::size_t i = 0; i < digits / 8; ++i) {
    if (!parse_number(text.substr(i * 8, 8), end.address[i], 16)) return false;
  }
  std::uint16_t port = 0;
  if (!parse_number(text.substr(digits + 1), port, 16)) return false;
  end.port = htons(port);
  return true;
}

// "sl local remote st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...".
bool parse_row(std::string_view line, int family, ProcRow& row) {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  for (std::size_t at = 0; count < fields.size();) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  return count == fields.size() && parse_end(fields[1], family, row.local) &&
         parse_end(fields[2], family, row.remote) && parse_number(fields[3], row.state, 16) &&
         parse_number(fields[7], row.uid, 10) && parse_number(fields[9], row.inode, 10);
}

// Calls `on(row)` for each socket of `table` while it returns true. Error: the table cannot be
// read. A kernel without IPv6 has no tcp6 table, and so no socket to list in it.
template <class On>
Status each_row(const ProcTable& table, On&& on) {
  UniqueFd fd(::open(table.path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT && table.family == AF_INET6) return {};
    return Error(os_error(table.path, err));
  }
  std::string text;
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(os_error(table.path, errno));
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  const std::string_view all(text);
  // The first line names the columns.
  for (std::size_t at = all.find('\n'); at != std::string_view::npos && at + 1 < all.size();) {
    const std::size_t end = std::min(all.find('\n', at + 1), all.size());
    ProcRow row;
    if (parse_row(all.substr(at + 1, end - at - 1), table.family, row) && !on(row)) break;
    at = end;
  }
  return {};
}

// One connection asked about: our end and the peer's.
struct Ends {
  End local;
  End peer;
};

// The peer of each of `asked`, reading each table once for all of them.
std::vector<Answer> proc_peers(std::span<const Ends> asked) {
  std::vector<Answer> answers(asked.size(), Answer{Verdict::not_found, std::nullopt, {}});
  // {peer, ours} as the peer's row writes them (local, remote) -> the lookups waiting for it.
  std::map<std::pair<End, End>, std::vector<std::size_t>> waiting;
  for (std::size_t i = 0; i < asked.size(); ++i)
    waiting[{plain(asked[i].peer), plain(asked[i].local)}].push_back(i);
  for (const ProcTable& table : PROC_TABLES) {
    // An IPv4 connection's sockets may be in either table (an IPv6 socket of a dual-stack
    // program is in tcp6); an IPv6 one's only in tcp6.
    const auto in_table = [&](const auto& entry) {
      return table.family == AF_INET6 || entry.first.second.family == AF_INET;
    };
    if (std::none_of(waiting.begin(), waiting.end(), in_table)) continue;
    Status read = each_row(table, [&](const ProcRow& row) {
      const auto found = waiting.find({plain(row.local), plain(row.remote)});
      if (found == waiting.end()) return true;
      for (std::size_t i : found->second)
        answers[i] = row.inode == 0 ? Answer{Verdict::closed, std::nullopt, {}} : told(row.uid);
      waiting.erase(found);
      return !waiting.empty();
    });
    if (!read) {
      for (auto entry = waiting.begin(); entry != waiting.end();) {
        if (!in_table(*entry)) {
          ++entry;
          continue;
        }
        for (std::size_t i : entry->second) answers[i] = failed(read.error().text());
        entry = waiting.erase(entry);
      }
    }
  }
  return answers;
}

Answer proc_holder(Loopback at, std::uint16_t port) {
  BestHolder best;
  for (const ProcTable& table : PROC_TABLES) {
    if (at == Loopback::v6 && table.family == AF_INET) continue;
    // The tables do not say whether an IPv6 wildcard listener takes IPv4 too: it counts as one
    // that does, the last choice, as an IPv4 listener on the port comes first anyway.
    Status read = each_row(table, [&](const ProcRow& row) {
      if (row.state == PROC_LISTEN && row.local.port == htons(port) && row.inode != 0)
        best.offer(holder_rank(at, row.local, false), row.uid);
      return true;
    });
    if (!read) return failed(read.error().text());
  }
  return told(best.owner(), true);
}

// Whether the diagnostics exist for TCP over `family`, asking the kernel the first time; notes
// them missing when its answer says so.
bool diag_exists(int family) {
  if (diag_present().load(std::memory_order_relaxed)) return true;
  const Answer probe = diag_probe(family);
  if (probe.verdict == Verdict::told) {
    diag_present().store(true, std::memory_order_relaxed);
    return true;
  }
  if (probe.verdict == Verdict::missing) note_missing(probe.why);
  return false;
}

// For an automatic lookup over `family`: the diagnostics' answer when it stands; nothing when
// /proc is to be read.
std::optional<Answer> diag_stands(const Answer& diag, int family) {
  if (tells(diag)) {
    diag_present().store(true, std::memory_order_relaxed);
    return diag;
  }
  if (diag.verdict == Verdict::not_found && diag_exists(family)) return diag;
  if (diag.verdict == Verdict::missing) note_missing(diag.why);
  return std::nullopt;
}

// An automatic lookup's answer once /proc has been read as well.
Answer after_proc(const Answer& diag, Answer proc) {
  if (tells(proc) || diag.verdict == Verdict::missing) return proc;
  return diag;
}

// `from`'s answer for a port holder; for `automatic`, the diagnostics', or /proc's where they
// are missing or cannot tell.
Answer ask_holder(Loopback at, std::uint16_t port, OwnerSource from) {
  if (from == OwnerSource::sock_diag) return diag_holder(at, port);
  if (from == OwnerSource::proc_net || known_missing()) return proc_holder(at, port);
  const Answer diag = diag_holder(at, port);
  if (auto stands = diag_stands(diag, at == Loopback::v4 ? AF_INET : AF_INET6)) return *stands;
  return after_proc(diag, proc_holder(at, port));
}

// `fd`'s ends. Error: it is no connected TCP socket of IPv4 or IPv6.
Result<Ends> ends_of(int fd) {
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
  Ends ends;
  if (!to_end(local_addr, ends.local) || !to_end(peer_addr, ends.peer) ||
      ends.local.family != ends.peer.family)
    return Error("no es un socket TCP de IPv4 ni de IPv6");
  return ends;
}

}  // namespace

Result<std::uint32_t> peer_owner(int fd, OwnerSource from) {
  const int fds[] = {fd};
  return std::move(peer_owners(fds, from).front());
}

std::vector<Result<std::uint32_t>> peer_owners(std::span<const int> fds, OwnerSource from) {
  std::vector<std::optional<Result<std::uint32_t>>> owners(fds.size());
  // The lookups /proc is to answer: where they are in `fds`, their ends, and what the
  // diagnostics said of them.
  std::vector<std::size_t> to_read;
  std::vector<Ends> read_ends;
  std::vector<Answer> diag_said;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Result<Ends> ends = ends_of(fds[i]);
    if (!ends) {
      owners[i] = std::move(ends).error();
      continue;
    }
    Answer diag{Verdict::missing, std::nullopt, {}};
    if (from == OwnerSource::sock_diag) {
      owners[i] = peer_result(diag_peer(ends->local, ends->peer));
      continue;
    }
    if (from == OwnerSource::automatic && !known_missing()) {
      diag = diag_peer(ends->local, ends->peer);
      if (auto stands = diag_stands(diag, ends->local.family)) {
        owners[i] = peer_result(*stands);
        continue;
      }
    }
    to_read.push_back(i);
    read_ends.push_back(*ends);
    diag_said.push_back(std::move(diag));
  }
  if (!to_read.empty()) {
    std::vector<Answer> proc = proc_peers(read_ends);
    for (std::size_t k = 0; k < to_read.size(); ++k)
      owners[to_read[k]] = peer_result(after_proc(diag_said[k], std::move(proc[k])));
  }
  std::vector<Result<std::uint32_t>> out;
  out.reserve(owners.size());
  for (auto& owner : owners) out.push_back(std::move(*owner));
  return out;
}

Result<std::optional<PortHolder>> port_holder(Loopback at, std::uint16_t port, OwnerSource from) {
  return holder_result(ask_holder(at, port, from));
}

Result<std::optional<std::uint32_t>> listener_owner(std::uint16_t port, OwnerSource from) {
  const auto holder = port_holder(Loopback::v4, port, from);
  if (!holder) return holder.error();
  if (!*holder || !(*holder)->listening) return Result<std::optional<std::uint32_t>>(std::nullopt);
  return Result<std::optional<std::uint32_t>>((*holder)->uid);
}

std::optional<std::string> sock_diag_missing() {
  if (!known_missing()) return std::nullopt;
  MissingNote& note = missing_note();
  std::lock_guard lock(note.mu);
  return note.why;
}

}  // namespace tarvellon::platform
