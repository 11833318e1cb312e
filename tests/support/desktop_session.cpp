/*
 * Starts and stops the processes behind a test desktop and queries it through command-line X
 * tools. The constructor spawns Xvfb, then a session bus, then optionally openbox, each with
 * posix_spawnp. It reads a ready line from Xvfb and from the bus through a pipe. Pids are kept in
 * start order so stop_all ends them newest first. The query methods prefix shell commands with the
 * desktop's DISPLAY and bus address, then parse what xdotool, xprop and xwininfo print.
 */
#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvellon::test {

namespace {

using namespace std::chrono_literals;
// Generous: on a loaded two-core machine a start has been seen to take far longer than usual.
constexpr auto kStartLimit = 30s;

// This process's environment with `extra` (NAME=value) put first and replacing its own.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  // Names are compared with their '=' included, so DISPLAY=:5 replaces DISPLAY=:0 but leaves a
  // variable such as DISPLAYX in place.
  std::vector<std::string> out = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var(*e);
    const std::string name = var.substr(0, var.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) out.push_back(var);
  }
  return out;
}

// Starts `argv` (searched on PATH) with `env`; its output `fd` (1 or 3) goes into a pipe whose
// first line is returned through `line` (empty when `fd` is 0). Standard output and error go to
// /dev/null unless `fd` is 1.
pid_t spawn_reading_line(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int fd, std::string& line) {
  int pipe_fds[2] = {-1, -1};
  // The pipe is close-on-exec. The dup2 action below gives the child a copy on `fd` without that
  // flag, so the child keeps only that one write end.
  if (fd != 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Comes after the /dev/null actions, so with fd 1 the pipe replaces /dev/null on standard
  // output.
  if (fd != 0) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
  // posix_spawnp takes non-const char pointers, so arguments and environment are copied into
  // strings the pointer vectors can point into.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> vars = env;
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so the read end reports hang-up once the child closes it or
  // exits, instead of waiting out the deadline.
  if (fd != 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (fd != 0) ::close(pipe_fds[0]);
    throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  }
  line.clear();
  if (fd == 0) return pid;
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  pollfd p{pipe_fds[0], POLLIN, 0};
  char c = 0;
  // Reads a byte at a time until a newline, the deadline or hang-up; the 100 ms poll timeout lets
  // the deadline be checked while the child is silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until &&
         ::poll(&p, 1, 100) >= 0) {
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    if (::read(pipe_fds[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(pipe_fds[0]);
  // A child that exits or stalls before a complete line is killed and reaped, so no process
  // outlives the failure.
  if (line.empty() || line.back() != '\n') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not report that it is ready");
  }
  line.pop_back();
  return pid;
}

// Gives the process 3 seconds after SIGTERM, checking every 10 ms, before SIGKILL; both paths reap
// it.
void stop_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Returns whatever the command printed on standard output, or an empty string when popen fails.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

// A destructor does not run when the constructor throws, so the catch stops whatever was already
// started before rethrowing.
DesktopSession::DesktopSession(DesktopOptions options) {
  try {
    std::string line;
    // Xvfb writes its display number to the given descriptor once it accepts clients.
    pids_.push_back(spawn_reading_line(
        {"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp"},
        environment_with({}), 3, line));
    // Xvfb reports only the number, for example 1, which becomes ":1".
    display_ = ":" + line;
    pids_.push_back(spawn_reading_line(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        environment_with({"DISPLAY=" + display_}), 1, line));
    bus_address_ = line;
    if (options.window_manager) {
      const auto start_wm = [&] {
        return spawn_reading_line({"openbox", "--sm-disable"}, environment_with(environment()), 0,
                                  line);
      };
      pids_.push_back(start_wm());
      // The window manager announces itself on the root window once it manages the screen. One
      // that ended before it did (seen on a loaded machine) is started again.
      const auto until = std::chrono::steady_clock::now() + kStartLimit;
      // xprop prints a window id once the property is set; its errors are dropped, so an unset
      // property reads as no match.
      const std::string probe = shell_env() + "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
      int restarts = 0;
      while (capture(probe).find("window id #") == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) {
          throw std::runtime_error("openbox did not start managing the screen (started " +
                                   std::to_string(restarts + 1) + " times)");
        }
        int status = 0;
        // An exited openbox is reaped here and its slot in pids_ takes the new process, so
        // stop_all never signals the old pid.
        if (::waitpid(pids_.back(), &status, WNOHANG) == pids_.back()) {
          pids_.back() = start_wm();
          ++restarts;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
  } catch (...) {
    stop_all();
    throw;
  }
}

DesktopSession::~DesktopSession() {
  stop_all();
}

void DesktopSession::stop_all() {
  // Reverse order stops the window manager and the bus before the X server they use; clearing
  // makes a later call do nothing.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_process(*it);
  pids_.clear();
}

std::vector<std::string> DesktopSession::environment() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "NO_AT_BRIDGE=1"};
}

std::string DesktopSession::shell_env() const {
  // The bus address is single-quoted so the shell passes it as one word.
  return "env DISPLAY=" + display_ + " DBUS_SESSION_BUS_ADDRESS='" + bus_address_ + "' ";
}

std::string DesktopSession::run(const std::string& command) const {
  return capture(shell_env() + command + " 2>/dev/null");
}

std::vector<std::string> DesktopSession::windows_titled(const std::string& title,
                                                        bool viewable) const {
  // The anchored pattern matches the whole title. The title goes in as is, so it matches literally
  // only when it holds no regular-expression or quote characters. The printed ids are read back as
  // whitespace-separated words.
  std::istringstream ids(run(std::string("xdotool search ") + (viewable ? "--onlyvisible " : "") +
                             "--name '^" + title + "$'"));
  std::vector<std::string> out;
  for (std::string id; ids >> id;) out.push_back(id);
  return out;
}

std::optional<std::string> DesktopSession::wait_for_window(const std::string& title,
                                                           std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a zero limit looks once.
    if (auto ids = windows_titled(title, true); !ids.empty()) return ids.front();
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

WindowInfo DesktopSession::window_info(const std::string& id) const {
  const std::string text = run("xwininfo -id " + id);
  WindowInfo w;
  std::smatch m;
  // For example "Width: 200" gives 200; a field that xwininfo does not print stays 0.
  if (std::regex_search(text, m, std::regex("Width: (\\d+)"))) w.width = std::stoi(m[1]);
  if (std::regex_search(text, m, std::regex("Height: (\\d+)"))) w.height = std::stoi(m[1]);
  w.viewable = text.find("Map State: IsViewable") != std::string::npos;
  return w;
}

}  // namespace tarvellon::test
