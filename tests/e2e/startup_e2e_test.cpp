// Starts the real tarvellon-puente and checks what start-up does from the outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_stack.hpp"
#include "host/runtime.hpp"
#include "support/bound_sockets.hpp"
#include "support/listener.hpp"
#include "support/other_account.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kActivation =
    "GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    std::string comm = test::read_file(it->path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

bool wait_for_thread(pid_t pid, const std::string& name, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto names = thread_names(pid);
        return std::find(names.begin(), names.end(), name) != names.end();
      },
      limit, 10ms);
}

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
  // The program with its standard output in `out`, its errors in `err` (where the test's go when
  // empty).
  Child start(const std::vector<std::string>& vars, const std::string& out,
              const std::string& err = "") const {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args_.begin(), args_.end());
    return Child(argv, vars, ChildOutput{out, err});
  }
  // Whether an instance still runs, and what it wrote to its outputs `name` and `name`.err, for a
  // failure's message.
  std::string report(Child& child, const std::string& name) const {
    const auto code = child.wait_exit(0ms);
    return "\n" + name + (code ? " ended with " + std::to_string(*code) : " still runs") +
           "; its error output:\n" + test::read_file(out_.file(name + ".err")) +
           "its standard output:\n" + test::read_file(out_.file(name));
  }
  std::string log_path() const { return data_.path() + "/Tarvellon/tarvellon-puente.log"; }
  // The program run to its end with the interface port `ui_port`.
  Finished run_with_port(std::uint16_t ui_port) const {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args_.begin(), args_.end());
    return run_to_end(argv, env(ui_port), 30s);
  }
  // A start refused with `line`: exit code 101, the line on standard error and in the log.
  void expect_refused_start(const Finished& run, const std::string& line) const {
    EXPECT_EQ(run.exit_code, 101) << run.err << run.out;
    EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
    EXPECT_NE(test::read_file(log_path()).find(line + "\n"), std::string::npos)
        << test::read_file(log_path());
  }
  std::string entry_path() const { return config_.path() + "/autostart/tarvellon.desktop"; }
  std::string exec_line() const {
    return "Exec=\"" + fs::canonical(kProgram).string() + "\" --tray\n";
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
  Child program = start(vars, out_.file("stdout"));

  ASSERT_TRUE(wait_for_thread(program.pid(), "puente", 10s));
  // Workers name themselves as they start; at rest the runtime has exactly its two workers. The
  // blocking-pool threads of the start-up jobs (the update task reads its state file there) carry
  // the same name and end BLOCKING_KEEP_ALIVE after their job; the next pool job, the first update
  // check, comes 30 s after start.
  wait_until(
      [&] {
        const auto names = thread_names(program.pid());
        return std::count(names.begin(), names.end(), "puente-io") >= 2;
      },
      10s, 20ms);
  std::this_thread::sleep_for(BLOCKING_KEEP_ALIVE + 3s);
  wait_until(
      [&] {
        const auto names = thread_names(program.pid());
        return std::count(names.begin(), names.end(), "puente-io") == 2;
      },
      10s, 50ms);
  const auto names = thread_names(program.pid());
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

// A listener on the interface port that takes the activation but does not answer it is not the
// first instance: the start ends saying so, instead of ending as a second start would.
TEST_F(StartupE2E, AListenerThatDoesNotAnswerTheActivationEndsTheStartWithTheReason) {
  enable_autostart();
  test::Listener holder;
  const Finished run = run_with_port(holder.port());

  const std::string line = "interfaz: el puerto " + std::to_string(holder.port()) +
                           " lo tiene la cuenta uid " + std::to_string(::geteuid()) +
                           " (Address already in use) y nada responde en él como este programa; "
                           "el programa no se inicia (TARVELLON_UI_PORT elige otro puerto)";
  expect_refused_start(run, line);
  EXPECT_EQ(holder.receive_one(), kActivation);
  // The autostart entry is rewritten even by a start that goes no further.
  EXPECT_NE(test::read_file(entry_path()).find(exec_line()), std::string::npos);
}

// Another account's socket bound to the interface port without listening refuses the activation;
// the start ends saying whose the port is, where the kernel lists such sockets.
TEST_F(StartupE2E, AnotherAccountsSocketBoundWithoutListeningEndsTheStartWithTheReason) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  test::OtherAccountClients holder(test::OtherAccountClients::Plan::bound(0));
  const auto bound = holder.outcome();
  ASSERT_TRUE(bound.has_value());
  const Finished run = run_with_port(bound->port);

  const std::string p = std::to_string(bound->port);
  const std::string line =
      "interfaz: el puerto " + p +
      (test::kernel_lists_bound_sockets() ? " lo tiene la cuenta uid 65534, sin escuchar en él"
                                          : " lo tiene otro programa") +
      " (Address already in use) y nada responde en él como este programa; el programa no se "
      "inicia (TARVELLON_UI_PORT elige otro puerto)";
  expect_refused_start(run, line);
}

// Another account's program on the interface port is not this user's first instance: it is sent
// nothing, and the start ends at once saying whose the port is.
TEST_F(StartupE2E, AnotherAccountsListenerOnTheInterfacePortEndsTheStartWithTheReason) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  test::OtherAccountClients holder(test::OtherAccountClients::Plan::listening(0));
  const auto listening = holder.outcome();
  ASSERT_TRUE(listening.has_value());
  const Finished run = run_with_port(listening->port);

  const std::string line = "interfaz: el puerto " + std::to_string(listening->port) +
                           " lo tiene la cuenta uid 65534; el programa no se inicia "
                           "(TARVELLON_UI_PORT elige otro puerto)";
  expect_refused_start(run, line);
  const auto reached = holder.end_listening();
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(reached->connected, 0u);
  EXPECT_EQ(reached->reply_bytes, 0u);
}

TEST_F(StartupE2E, SecondStartWhileTheFirstRunsExitsZero) {
  enable_autostart();
  std::uint16_t ui_port = free_port();
  auto vars = env(ui_port);
  vars.push_back("TARVELLON_USBIP_PORT=" + std::to_string(free_port()));
  Child first = start(vars, out_.file("first"), out_.file("first.err"));
  ASSERT_TRUE(wait_for_thread(first.pid(), "puente", 10s)) << report(first, "first");
  // Sanitised builds on a couple of slow cores take seconds to serve the page; an instance that
  // never serves it, or ends, fails the test.
  wait_until([&] { return accepts_connections(ui_port) || first.wait_exit(0ms).has_value(); }, 30s,
             10ms);
  fs::remove(entry_path());
  // Only a second start beside a first that still runs and listens shows anything: without a
  // display, say, the first ends soon after it served the port, and the second then starts alone.
  ASSERT_TRUE(accepts_connections(ui_port))
      << "the first instance does not serve its interface port" << report(first, "first");
  ASSERT_EQ(first.wait_exit(0ms), std::nullopt) << report(first, "first");

  Child second = start(vars, out_.file("second"), out_.file("second.err"));
  EXPECT_EQ(second.wait_exit(10s), 0)
      << report(second, "second") << report(first, "first") << "the log:\n"
      << test::read_file(log_path());
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << report(first, "first");  // still running
  EXPECT_TRUE(fs::exists(entry_path()));

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait_exit(10s), 0);
}

}  // namespace
}  // namespace tarvellon
