/*
 * Runs the parsed command. attach imports the device, takes the state lock, picks the lowest free
 * hub port, opens that port's control socket and forks a detached host process. The host writes
 * its port record, signals readiness on a pipe, then runs run_host, and the parent reports the
 * port only after reading that signal. detach, stats and send each reach a port's host with one
 * JSON request over its control socket, and port lists the live records. Most failures print one
 * line on stderr and return exit status 1.
 */
#include "usbip_tool/commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "usbip_tool/client.hpp"
#include "usbip_tool/host.hpp"
#include "usbip_tool/state.hpp"

namespace tarvellon::usbip_tool {
namespace {

using namespace std::chrono_literals;

constexpr auto IMPORT_LIMIT = 5000ms;
constexpr auto CONTROL_LIMIT = 10000ms;
constexpr int HOST_READY_LIMIT_MS = 5000;

// stdout is flushed first so the error appears after any output already printed.
int fail(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "usbip: error: %s\n", text.c_str());
  return 1;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// An existing file at the path is removed first, because bind fails on a path that exists. The
// socket is made owner-only once it is bound.
Result<int> listen_control(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(errno_text(errno));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return Error(errno_text(err)).context("control socket " + path);
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

// The forked host keeps only the descriptors it needs, so that the caller's pipes reach their
// end when the attach command exits.
void close_other_fds(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    const auto u = static_cast<unsigned>(fd);
    if (u > from) ::close_range(from, u - 1, 0);
    from = std::max(from, u + 1);
  }
  ::close_range(from, ~0U, 0);
}

// If the open fails, the target descriptor is left as it was.
void redirect(int target, const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, target);
    ::close(fd);
  }
}

// setsid detaches the host from the caller's session, and its stderr goes to the port's log file.
// The record, carrying the host's own pid, is written before the ready byte, so the parent finds
// it once the byte arrives.
[[noreturn]] void become_host(int tcp_fd, int control_fd, int ready_fd, const PortRecord& record,
                              const HostConfig& config) {
  ::setsid();
  close_other_fds({tcp_fd, control_fd, ready_fd});
  redirect(0, "/dev/null", O_RDONLY);
  redirect(1, "/dev/null", O_WRONLY);
  redirect(2, log_path(config.state_dir, config.port).c_str(), O_WRONLY | O_CREAT | O_APPEND);
  PortRecord mine = record;
  mine.pid = static_cast<int>(::getpid());
  if (auto st = write_record(config.state_dir, mine); !st) {
    std::fprintf(stderr, "usbip host: %s\n", st.error().text().c_str());
    ::_exit(1);
  }
  const char ok = '1';
  (void)!::write(ready_fd, &ok, 1);
  ::close(ready_fd);
  std::exit(run_host(tcp_fd, control_fd, config));
}

int attach(std::uint16_t tcp_port, const AttachCmd& cmd) {
  auto dir = open_state_dir();
  if (!dir) return fail(dir.error().text());
  auto imported = import_device(cmd.remote, tcp_port, cmd.busid, IMPORT_LIMIT);
  if (!imported) return fail(imported.error().text());

  // The lock is taken only after the import. The parent keeps it in scope until attach returns,
  // after the host has written its record, so no other attach can pick the same port in between.
  auto lock = StateLock::acquire(*dir);
  if (!lock) {
    ::close(imported->fd);
    return fail(lock.error().text());
  }
  // Ports are numbered from 1; the lowest one without a live record is used.
  const std::uint32_t port = lowest_free_port(live_records(*dir));
  auto control_fd = listen_control(socket_path(*dir, port));
  if (!control_fd) {
    ::close(imported->fd);
    return fail(control_fd.error().text());
  }
  int ready[2];
  // The pipe is close-on-exec, and close_other_fds keeps only the write end in the child.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(imported->fd);
    ::close(*control_fd);
    return fail(errno_text(errno));
  }

  PortRecord record;
  record.port = port;
  record.host = cmd.remote;
  record.tcp_port = tcp_port;
  record.busid = imported->device.busid;
  record.speed = imported->device.speed;
  record.id_vendor = imported->device.idVendor;
  record.id_product = imported->device.idProduct;
  record.busnum = imported->device.busnum;
  record.devnum = imported->device.devnum;
  HostConfig config;
  config.port = port;
  config.state_dir = *dir;
  config.host = cmd.remote;
  config.tcp_port = tcp_port;
  config.device = imported->device;
  // An explicit --unlink-every wins over the environment setting.
  config.unlink_every = cmd.unlink_every ? *cmd.unlink_every : unlink_every_from_env();

  // Buffers are flushed before the fork so that pending output is not written twice, once by each
  // process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(imported->fd);
    ::close(*control_fd);
    return fail("cannot start the host process: " + errno_text(errno));
  }
  if (pid == 0) {
    ::close(ready[0]);
    // The child drops its copy of the lock, and become_host never returns.
    lock->forget();
    become_host(imported->fd, *control_fd, ready[1], record, config);
  }
  ::close(ready[1]);
  ::close(imported->fd);
  ::close(*control_fd);

  // From here the parent holds only the read end; the host owns the TCP and control sockets. The
  // parent waits up to 5 s for one byte.
  pollfd pfd{ready[0], POLLIN, 0};
  char byte = 0;
  // A host that exits before writing the byte leaves the pipe at end-of-file, so read returns 0
  // and the start counts as failed.
  const bool started = ::poll(&pfd, 1, HOST_READY_LIMIT_MS) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!started) {
    ::kill(pid, SIGKILL);
    remove_port_files(*dir, port);
    return fail("the host process for port " + std::to_string(port) + " did not start");
  }
  if (cmd.terse) {
    std::printf("%u\n", port);
  } else {
    std::printf("usbip: info: %s from %s:%u attached to port %u\n", cmd.busid.c_str(),
                cmd.remote.c_str(), tcp_port, port);
  }
  return 0;
}

Result<PortRecord> find_port(const std::string& dir, std::uint32_t port) {
  for (const PortRecord& r : live_records(dir)) {
    if (r.port == port) return r;
  }
  return Error("port " + std::to_string(port) + " is not in use");
}

// One request to the host of a port; the reply when it says ok, else its error text.
Result<nlohmann::json> ask_host(const std::string& dir, std::uint32_t port,
                                const nlohmann::json& request) {
  auto record = find_port(dir, port);
  if (!record) return std::move(record).error();
  auto text = control_request(socket_path(dir, port), request.dump(), CONTROL_LIMIT);
  if (!text) return std::move(text).error();
  auto reply = nlohmann::json::parse(*text, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return Error("unreadable reply from the host");
  if (!reply.value("ok", false)) return Error(reply.value("error", std::string("request failed")));
  return reply;
}

bool gone(const std::string& dir, std::uint32_t port) {
  return !find_port(dir, port).ok();
}

int detach(const DetachCmd& cmd) {
  auto dir = open_state_dir();
  if (!dir) return fail(dir.error().text());
  auto record = find_port(*dir, cmd.port);
  if (!record) return fail(record.error().text());
  // If the host does not answer, it gets SIGTERM and is polled every 10 ms for up to 300 rounds,
  // about 3 s. After that it is killed outright and its files are removed. Once the port was
  // found, detach reports success in every case.
  auto reply = ask_host(*dir, cmd.port, {{"op", "detach"}});
  if (!reply) {
    // The host does not answer: end it; it releases the port itself on SIGTERM.
    ::kill(record->pid, SIGTERM);
    for (int i = 0; i < 300 && !gone(*dir, cmd.port); ++i) std::this_thread::sleep_for(10ms);
    if (!gone(*dir, cmd.port)) {
      ::kill(record->pid, SIGKILL);
      remove_port_files(*dir, cmd.port);
    }
  }
  std::printf("usbip: info: port %u is now detached\n", cmd.port);
  return 0;
}

int port_listing() {
  auto dir = open_state_dir();
  if (!dir) return fail(dir.error().text());
  const auto records = live_records(*dir);
  std::fputs(format_port_listing(records).c_str(), stdout);
  return 0;
}

int stats(const StatsCmd& cmd) {
  auto dir = open_state_dir();
  if (!dir) return fail(dir.error().text());
  auto reply =
      ask_host(*dir, cmd.port, {{"op", "stats"}, {"times", cmd.times}, {"reports", cmd.reports}});
  if (!reply) return fail(reply.error().text());
  // Only the reply's stats member is printed.
  std::printf("%s\n", (*reply)["stats"].dump().c_str());
  return 0;
}

int send(const SendCmd& cmd) {
  auto dir = open_state_dir();
  if (!dir) return fail(dir.error().text());
  auto reply = ask_host(*dir, cmd.port, {{"op", "send"}, {"hex", to_hex(cmd.data)}});
  if (!reply) return fail(reply.error().text());
  // The remaining reply, without its ok flag, is printed as JSON.
  reply->erase("ok");
  std::printf("%s\n", reply->dump().c_str());
  return 0;
}

}  // namespace

// Dispatches on the action's type; the final else branch can only be SendCmd, the one alternative
// left.
int run_command(const CommandLine& line) {
  return std::visit(
      [&line](const auto& cmd) -> int {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, HelpCmd>) {
          std::fputs(help_text().c_str(), stdout);
          return 0;
        } else if constexpr (std::is_same_v<T, AttachCmd>) {
          return attach(line.tcp_port, cmd);
        } else if constexpr (std::is_same_v<T, DetachCmd>) {
          return detach(cmd);
        } else if constexpr (std::is_same_v<T, PortCmd>) {
          return port_listing();
        } else if constexpr (std::is_same_v<T, StatsCmd>) {
          return stats(cmd);
        } else {
          return send(cmd);
        }
      },
      line.action);
}

}  // namespace tarvellon::usbip_tool
