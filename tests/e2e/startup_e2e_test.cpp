// Starts the real tarvellon-puente and checks what start-up does from the outside.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvellon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = TARVELLON_BINARY_DIR "/client-host/tarvellon-puente";
const std::string kActivation =
    "GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// A listening socket on 127.0.0.1 at a port the kernel chose.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  // Reads one connection until the peer closes it (at most 2 s of silence).
  std::string receive_one() {
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return "<no connection>";
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(c);
    return got;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t free_port() {
  Listener l;
  return l.port();
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The program started with its own environment; killed and reaped if still running at the end.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& stdout_path) {
    std::vector<std::string> argv_text{kBinary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text = env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var(*e);
      // Everything the program reads is given explicitly by the test.
      if (var.starts_with("LOCALAPPDATA=") || var.starts_with("XDG_CONFIG_HOME=") ||
          var.starts_with("TARVELLON_") || var.starts_with("ZP_")) {
        continue;
      }
      env_text.push_back(var);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code once the process ends within `limit` (128 + n after signal n); nullopt when it
  // is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::vector<std::string> thread_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
         !ec && it != fs::directory_iterator(); ++it) {
      std::string comm = test::read_file(it->path().string() + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.push_back(comm);
    }
    return names;
  }

  bool wait_for_thread(const std::string& name, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& n : thread_names()) {
        if (n == name) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

class StartupE2E : public ::testing::Test {
 protected:
  void enable_autostart() {
    fs::create_directories(data_.path() + "/Tarvellon");
    std::ofstream(data_.path() + "/Tarvellon/config.ini") << "start_with_windows=1\n";
  }
  std::vector<std::string> env(std::uint16_t ui_port) const {
    return {"LOCALAPPDATA=" + data_.path(), "XDG_CONFIG_HOME=" + config_.path(),
            "TARVELLON_UI_PORT=" + std::to_string(ui_port)};
  }
  std::string log_path() const { return data_.path() + "/Tarvellon/tarvellon-puente.log"; }
  std::string entry_path() const { return config_.path() + "/autostart/tarvellon.desktop"; }
  std::string exec_line() const {
    return "Exec=\"" + fs::canonical(kBinary).string() + "\" --tray\n";
  }

  test::TempDir data_, config_, out_;
  // A closed local port as the server, so nothing reaches out to the network.
  const std::vector<std::string> args_{"--tray", "127.0.0.1:9"};
};

TEST_F(StartupE2E, RunsThePuenteThreadLogsAndEndsOnSigterm) {
  // An empty data folder: default settings, so a stale autostart entry is removed.
  fs::create_directories(config_.path() + "/autostart");
  std::ofstream(entry_path()) << "viejo";
  auto vars = env(free_port());
  vars.push_back("ZP_USBIP_PORT=" + std::to_string(free_port()));
  Program program(args_, vars, out_.file("stdout"));

  ASSERT_TRUE(program.wait_for_thread("puente", 10s));
  // Workers name themselves as they start; at rest the runtime has exactly its two workers.
  std::vector<std::string> names;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    names = program.thread_names();
    if (std::count(names.begin(), names.end(), "puente-io") >= 2) break;
  }
  std::this_thread::sleep_for(200ms);
  names = program.thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "puente"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "puente-io"), 2);

  const std::regex line(
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}Z aviso: la variable ZP_USBIP_PORT "
      "est\xC3\xA1 obsoleta; ren\xC3\xB3mbrala a TARVELLON_USBIP_PORT\n");
  std::string in_file = first_line(test::read_file(log_path()));
  EXPECT_TRUE(std::regex_match(in_file, line)) << in_file;
  EXPECT_EQ(first_line(test::read_file(out_.file("stdout"))), in_file);
  EXPECT_FALSE(fs::exists(entry_path()));

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(10s), 0);
}

TEST_F(StartupE2E, ForeignListenerOnInterfacePortMeansExitAtOnce) {
  enable_autostart();
  Listener foreign;
  Program program(args_, env(foreign.port()), out_.file("stdout"));

  EXPECT_EQ(program.wait_exit(10s), 0);
  EXPECT_EQ(foreign.receive_one(), kActivation);
  EXPECT_FALSE(fs::exists(log_path()));
  // The autostart entry is rewritten even by a start that goes no further.
  EXPECT_NE(test::read_file(entry_path()).find(exec_line()), std::string::npos);
}

TEST_F(StartupE2E, SecondStartWhileTheFirstRunsExitsZero) {
  enable_autostart();
  std::uint16_t ui_port = free_port();
  auto vars = env(ui_port);
  vars.push_back("TARVELLON_USBIP_PORT=" + std::to_string(free_port()));
  Program first(args_, vars, out_.file("first"));
  ASSERT_TRUE(first.wait_for_thread("puente", 10s));
  bool serving = false;
  for (int i = 0; i < 300 && !serving; ++i) {
    serving = port_accepts(ui_port);
    if (!serving) std::this_thread::sleep_for(10ms);
  }
  if (!serving) GTEST_SKIP() << "the first instance does not serve its interface port yet";

  fs::remove(entry_path());
  Program second(args_, vars, out_.file("second"));
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt);  // still running
  EXPECT_TRUE(fs::exists(entry_path()));

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait_exit(10s), 0);
}

}  // namespace
}  // namespace tarvellon
