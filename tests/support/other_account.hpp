// Connections made by a process of another account (uid and gid 65534, "nobody"), as a program of
// another user of the same computer would make them. Playing that account takes root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvellon::test {

inline constexpr std::uint32_t OTHER_ACCOUNT = 65534;

// Why another account cannot be played here; nothing when it can. The tests that need it fail
// with this reason: the suite runs as root (scripts/test and CI do), so a run without it is a
// fault of the run, never a pass.
std::optional<std::string> other_account_unavailable();

// A child process running as OTHER_ACCOUNT that opens connections to 127.0.0.1 (or ::1) and holds
// them open until it is destroyed; or, with a listening plan, listens there instead.
class OtherAccountClients {
 public:
  struct Plan {
    std::uint16_t port = 0;
    bool ipv6 = false;
    std::size_t connections = 1;
    std::string request;        // sent on each connection once it is made
    bool read_replies = false;  // then each is read until the server closes it (5 s at most)
    bool listen = false;        // listens on `port` (0: one the kernel picks) and connects nowhere
    bool bound_only = false;    // with `listen`: only binds there, without listening
    bool loopback_device = false;  // connections bound to the loopback device ("lo") first

    // `connections` held open and silent.
    static Plan idle(std::uint16_t port, std::size_t connections, bool ipv6 = false) {
      Plan p;
      p.port = port;
      p.connections = connections;
      p.ipv6 = ipv6;
      return p;
    }
    // `connections` that each send `request` and read the reply.
    static Plan asking(std::uint16_t port, std::size_t connections, std::string request) {
      Plan p = idle(port, connections);
      p.request = std::move(request);
      p.read_replies = true;
      return p;
    }
    // A listener that accepts nothing until end_listening.
    static Plan listening(std::uint16_t port, bool ipv6 = false) {
      Plan p = idle(port, 0, ipv6);
      p.listen = true;
      return p;
    }
    // A socket bound to `port` that does not listen, held until the helper is destroyed.
    static Plan bound(std::uint16_t port, bool ipv6 = false) {
      Plan p = listening(port, ipv6);
      p.bound_only = true;
      return p;
    }
  };
  struct Outcome {
    std::size_t connected = 0;    // connections made
    std::size_t reply_bytes = 0;  // bytes received on all of them
    std::size_t closed = 0;       // connections the server closed (end of stream or reset)
    std::uint16_t port = 0;       // listening: the port listened on
  };

  explicit OtherAccountClients(Plan plan);
  ~OtherAccountClients();  // the child closes its connections and is reaped
  OtherAccountClients(const OtherAccountClients&) = delete;
  OtherAccountClients& operator=(const OtherAccountClients&) = delete;

  // The child's report, once every connection is made (and read, with read_replies); nothing
  // when the child failed or did not report within `limit`. A child's failure is also a failure
  // of the calling test, naming the step that failed and its error.
  std::optional<Outcome> outcome(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Listening: lets the child end and returns what had reached its listener (the connections
  // made to it in `connected`, the bytes they sent in `reply_bytes`); nothing when the child did
  // not report within `limit`.
  std::optional<Outcome> end_listening(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  Plan plan_;
  std::vector<int> fds_;  // the child's connections, written by the child into its own copy
  pid_t pid_ = -1;
  int report_ = -1;   // read end: the child's Outcome
  int release_ = -1;  // write end: closed to let the child end
  std::optional<Outcome> outcome_;
};

}  // namespace tarvellon::test
