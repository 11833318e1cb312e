// What the end-to-end tests share: starting, stopping and reaping processes, picking and probing
// loopback ports, waiting for a condition; and the three processes of a session run on 127.0.0.1
// (the simulated phone, tarvellon-puente and the stand-in driver tool, found on PATH), each in the
// test's own folder and ports, with a page client on the interface server's /stream.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "tools_common/clock.hpp"

extern char** environ;

namespace tarvellon::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

inline const std::string kProgram = TARVELLON_BINARY_DIR "/client-host/tarvellon-puente";
inline const std::string kSim = TARVELLON_BINARY_DIR "/tools/phone-sim/phone-sim";
inline const std::string kToolDir = TARVELLON_BINARY_DIR "/tools/usbip";

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

inline bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A port p chosen by the kernel with p + 1 free too.
inline std::uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t p = ntohs(addr.sin_port);
    ::close(fd);
    if (p != 0 && p < 65534 && bindable(p) && bindable(static_cast<std::uint16_t>(p + 1))) return p;
  }
  throw std::runtime_error("no free port pair");
}

inline std::uint16_t free_port() {
  return free_port_pair();
}

// A TCP connection to 127.0.0.1:port; -1 when refused.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

inline bool accepts_connections(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = 50ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

// The stand-in programs' clock, so that their stamps compare with the test's own.
using tools::monotonic_ns;

// The environment of a child process: `given`, then this process's own variables except those a
// test sets for its children (the program's folders, ports and switches) and those in `given`.
inline std::vector<std::string> child_environment(const std::vector<std::string>& given) {
  std::vector<std::string> out = given;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    const bool set_by_tests = name == "LOCALAPPDATA" || name == "XDG_CONFIG_HOME" ||
                              name == "COMPUTERNAME" || name.starts_with("TARVELLON_") ||
                              name.starts_with("ZP_");
    const bool given_here = std::any_of(given.begin(), given.end(), [&](const std::string& g) {
      return g.size() > name.size() && g.compare(0, name.size(), name) == 0 &&
             g[name.size()] == '=';
    });
    if (!set_by_tests && !given_here) out.emplace_back(var);
  }
  return out;
}

// Starts argv[0] (a path) with `env` as its whole environment; throws when it cannot.
inline pid_t spawn_process(std::vector<std::string> argv_text, std::vector<std::string> env,
                           const posix_spawn_file_actions_t& actions) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + argv_text.front());
  }
  return pid;
}

// The exit code of a wait status: the code itself, or 128 + n after signal n.
inline int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Where a child's standard output and error go: a file each (the same path means one file for
// both), or, when empty, wherever the test's own go.
struct ChildOutput {
  std::string out;
  std::string err;
};

// A child process with the environment of child_environment(env); stopped and reaped at the end.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env,
        const ChildOutput& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    if (!output.out.empty())
      posix_spawn_file_actions_addopen(&actions, 1, output.out.c_str(), kWrite, 0644);
    if (!output.err.empty() && output.err == output.out) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (!output.err.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, output.err.c_str(), kWrite, 0644);
    }
    try {
      pid_ = spawn_process(std::move(argv), child_environment(env), actions);
    } catch (...) {
      posix_spawn_file_actions_destroy(&actions);
      throw;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

  // The exit code once the process ends within `limit`; nullopt while it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        code_ = exit_code_of(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  struct Ended {
    bool on_sigterm = false;  // ended within the grace period, or before
    std::optional<int> code;
  };
  // SIGTERM, then SIGKILL after `grace`.
  Ended stop(std::chrono::milliseconds grace = 2s) {
    if (pid_ <= 0) return {true, code_};
    ::kill(pid_, SIGTERM);
    if (wait_exit(grace)) return {true, code_};
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    code_ = exit_code_of(status);
    return {false, code_};
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

struct Finished {
  int exit_code = -1;  // -2 when its outputs were still open at the time limit (it is killed)
  std::string out;
  std::string err;
};

// Runs a program to its end with the environment of child_environment(env), reading both outputs
// until they close (at most `limit`, as a caller waiting for them would).
inline Finished run_to_end(std::vector<std::string> argv, const std::vector<std::string>& env,
                           std::chrono::milliseconds limit = 10s) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  try {
    pid = spawn_process(std::move(argv), child_environment(env), actions);
  } catch (...) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Finished run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (open > 0) ::kill(pid, SIGKILL);  // outputs still open at the limit: a fault of the program
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = open > 0 ? -2 : exit_code_of(status);
  return run;
}

// Runs a shell command to its end and returns its standard output (bounded by 10 seconds).
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("timeout 10 " + command).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Lower-case hexadecimal text of bytes, and bytes back from such text (other characters skipped).
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

inline std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct StreamEvent {
  std::string name;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

// A page client on /stream, collecting every event in a thread of its own.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port) {
    thread_ = std::thread([this, port] { run(port); });
  }
  ~StreamClient() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::vector<StreamEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> data_of(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == name) out.push_back(e.data);
    }
    return out;
  }
  // The time of the first event `name` with `data` after `from` events, if any.
  std::optional<std::size_t> find(const std::string& name, const std::string& data,
                                  std::size_t from = 0) {
    auto all = events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == name && all[i].data == data) return i;
    }
    return std::nullopt;
  }

 private:
  void run(std::uint16_t port) {
    for (int attempt = 0; attempt < 200 && !stop_ && fd_ < 0; ++attempt) {
      fd_ = connect_loopback(port);
      if (fd_ < 0) std::this_thread::sleep_for(50ms);
    }
    if (fd_ < 0) return;
    const std::string request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::string buf;
    char chunk[8192];
    while (!stop_) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buf.find("\n\n")) != std::string::npos) {
        std::string block = buf.substr(0, end);
        buf.erase(0, end + 2);
        StreamEvent e{"", "", std::chrono::steady_clock::now()};
        std::istringstream lines(block);
        std::string line;
        while (std::getline(lines, line)) {
          if (line.starts_with("event: ")) e.name = line.substr(7);
          if (line.starts_with("data: ")) e.data = line.substr(6);
        }
        if (!e.name.empty()) {
          std::lock_guard lock(mu_);
          events_.push_back(std::move(e));
        }
      }
    }
    ::close(fd_);
  }
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  std::mutex mu_;
  std::vector<StreamEvent> events_;
};

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct RigOptions {
  bool encrypted = false;
  bool announce = false;
  std::vector<std::string> sim_args;
  std::vector<std::string> program_env = {};  // more variables of the program's environment
};

// Phone, program and the tool's state, each in the test's own folder and ports.
class SessionRig {
 public:
  explicit SessionRig(RigOptions options = {}) : options_(std::move(options)) {
    ui_port = free_port();
    usbip_port = free_port();
    fs::create_directories(root() / "data" / "Tarvellon");
    fs::create_directories(root() / "sim");
    start_sim();
    std::ofstream(root() / "data" / "Tarvellon" / "config.ini")
        << "server=127.0.0.1:" << sim_port << "\nencryption=" << (options_.encrypted ? "1" : "0")
        << "\n";
    start_program();
  }
  ~SessionRig() {
    program_.reset();
    // The tool's host processes end with their connection; detach whatever is left.
    for (int port = 1; port <= 8; ++port) {
      if (test::read_file(state_dir() / ("port-" + std::to_string(port) + ".json")).empty())
        continue;
      run_capture(tool() + " detach -p " + std::to_string(port));
    }
    sim_.reset();
  }

  // The phone, listening. A port found free can be taken by another test's socket before the
  // phone binds it; a phone that ends at once is started again on other ports.
  void start_sim() {
    const std::string sim_log = (root() / "sim.log").string();
    for (int attempt = 0; attempt < 3; ++attempt) {
      sim_port = free_port_pair();
      std::vector<std::string> sim_argv = {kSim, "--port", std::to_string(sim_port), "--state",
                                           (root() / "sim").string()};
      sim_argv.insert(sim_argv.end(), options_.sim_args.begin(), options_.sim_args.end());
      sim_ = std::make_unique<Child>(sim_argv, std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                     ChildOutput{sim_log, sim_log});
      bool ended = false;
      const bool listening = wait_until(
          [&] {
            ended = sim_->wait_exit(0ms).has_value();
            return ended || this->sim_log().find("listening on 127.0.0.1:" +
                                                 std::to_string(sim_port)) != std::string::npos;
          },
          30s);
      if (listening && !ended) return;
      if (!ended) break;
    }
    throw std::runtime_error("the simulated phone does not listen: " + this->sim_log());
  }

  void start_program() {
    std::vector<std::string> env = {
        "LOCALAPPDATA=" + (root() / "data").string(),
        "XDG_CONFIG_HOME=" + (root() / "data").string(),
        "TARVELLON_UI_PORT=" + std::to_string(ui_port),
        "TARVELLON_USBIP_PORT=" + std::to_string(usbip_port),
        "TARVELLON_USBIP_STATE=" + state_dir().string(),
        "TARVELLON_USBIP_UNLINK_EVERY=0",
        "PATH=" + kToolDir + ":/usr/bin:/bin",
    };
    if (options_.announce) env.push_back("TARVELLON_ANNOUNCE_KICK=1");
    env.insert(env.end(), options_.program_env.begin(), options_.program_env.end());
    const std::string log = (root() / "program.log").string();
    program_ = std::make_unique<Child>(
        std::vector<std::string>{kProgram, "127.0.0.1:" + std::to_string(sim_port)}, env,
        ChildOutput{log, log});
    stream = std::make_unique<StreamClient>(ui_port);
  }

  fs::path root() const { return fs::path(dir.path()); }
  fs::path state_dir() const { return root() / "usbip"; }
  std::string tool() const {
    return "env TARVELLON_USBIP_STATE=" + state_dir().string() + " " + kToolDir + "/usbip";
  }
  std::string log() const { return test::read_file(root() / "program.log"); }
  std::string sim_log() const { return test::read_file(root() / "sim.log"); }
  std::string sim_ctl(const std::string& command) const {
    return run_capture(kSim + " ctl " + (root() / "sim" / "ctl.sock").string() + " " + command);
  }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool wait_log(const std::string& text, std::size_t count = 1,
                std::chrono::milliseconds limit = 15s) const {
    return wait_until([&] { return count_of(log(), text) >= count; }, limit);
  }
  // The hub port of the newest "driver: adjuntado (puerto N" line; 0 when none.
  std::uint32_t attached_port() const {
    const std::string l = log();
    const std::string key = "driver: adjuntado (puerto ";
    const auto at = l.rfind(key);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint32_t>(std::stoul(l.substr(at + key.size())));
  }
  std::optional<json> tool_stats(bool reports = false) const {
    const std::string out = run_capture(tool() + " stats -p " + std::to_string(attached_port()) +
                                        (reports ? " --reports" : ""));
    try {
      return json::parse(out);
    } catch (...) {
      return std::nullopt;
    }
  }
  // The phone's `stats` reply; an empty object when it cannot be read.
  json sim_stats() const {
    json j = json::parse(sim_ctl("stats"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  std::uint64_t tool_reports() const {
    auto s = tool_stats();
    return s && s->contains("reports") ? (*s)["reports"].get<std::uint64_t>() : 0;
  }

  test::TempDir dir;
  std::uint16_t sim_port = 0;
  std::uint16_t ui_port = 0;
  std::uint16_t usbip_port = 0;
  std::unique_ptr<StreamClient> stream;

 private:
  RigOptions options_;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> program_;
};

// One GET on the interface server; the reply, or what came before `patience` ran out.
inline std::string ui_get(std::uint16_t port, const std::string& target, int patience_s = 3) {
  const int fd = connect_loopback(port);
  std::string got;
  if (fd >= 0) {
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    timeval limit{patience_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  return got;
}

}  // namespace tarvellon::e2e
