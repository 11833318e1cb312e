// The hub-port state: where it lives, which ports count as in use, which number an attach gets.
#include "usbip_tool/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvellon::usbip_tool {
namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended and been reaped.
int dead_pid() {
  // The child exits at once and waitpid reaps it, so the returned pid names no running process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The tcp_port is fixed at 3240; only the hub port and the owning pid vary.
PortRecord record(std::uint32_t port, int pid) {
  PortRecord r;
  r.port = port;
  r.pid = pid;
  r.host = "127.0.0.1";
  r.tcp_port = 3240;
  r.busid = "1-1";
  r.speed = 2;
  r.id_vendor = 0x045e;
  r.id_product = 0x02ea;
  r.busnum = 1;
  r.devnum = 2;
  return r;
}

// A non-empty TARVELLON_USBIP_STATE is used as given. An unset or empty one falls back to
// XDG_RUNTIME_DIR plus "/tarvellon-usbip". The folder is created, including the missing parent in
// "a/state".
TEST(UsbipState, StateFolderComesFromTheEnvironmentFirst) {
  test::TempDir tmp;
  struct Case {
    std::optional<std::string> state;
    std::optional<std::string> runtime;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {tmp.file("a/state"), tmp.file("run"), tmp.file("a/state")},
      {std::nullopt, tmp.file("run"), tmp.file("run") + "/tarvellon-usbip"},
      {std::string(), tmp.file("run2"), tmp.file("run2") + "/tarvellon-usbip"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv state("TARVELLON_USBIP_STATE", c.state);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    auto dir = open_state_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(*dir, c.expected);
    // stat confirms that the returned path exists and is a directory.
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

// The state path alone is longer than 120 characters. open_state_dir must refuse it with an error
// containing "too long".
TEST(UsbipState, RefusesAFolderTooLongForAControlSocket) {
  test::TempDir tmp;
  test::ScopedEnv state("TARVELLON_USBIP_STATE", tmp.file(std::string(120, 'x')));
  auto dir = open_state_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().text().find("too long"), std::string::npos) << dir.error().text();
}

// Records of live pids are returned in hub-port order, and the files of ended pids are deleted.
// Files whose content is not a record, or whose name disagrees with the port inside, are left out
// of the result.
TEST(UsbipState, RecordsOfEndedHostsAreDroppedAndTheirPortReused) {
  test::TempDir tmp;
  const int alive = static_cast<int>(::getpid());
  const int dead = dead_pid();
  ASSERT_TRUE(write_record(tmp.path(), record(1, alive)).ok());
  ASSERT_TRUE(write_record(tmp.path(), record(2, dead)).ok());
  ASSERT_TRUE(write_record(tmp.path(), record(3, alive)).ok());
  // Ended but not reaped yet: whoever adopted a host may reap it late.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it is a zombie while live_records
  // runs and its record must still be dropped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE(write_record(tmp.path(), record(7, zombie)).ok());
  // A file that is not a record, and one whose name disagrees with its port, are ignored.
  { std::ofstream(tmp.file("port-4.json")) << "{not json"; }
  { std::ofstream(tmp.file("port-5.json")) << R"({"port":6})"; }

  const auto live = live_records(tmp.path());
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], record(1, alive));
  EXPECT_EQ(live[1], record(3, alive));
  EXPECT_FALSE(fs::exists(record_path(tmp.path(), 2)));
  EXPECT_FALSE(fs::exists(record_path(tmp.path(), 7)));
  ::waitpid(zombie, nullptr, 0);
  // Hub ports 1 and 3 are live, so 2 is the lowest free port.
  EXPECT_EQ(lowest_free_port(live), 2u);
}

// Counts up from 1 and skips taken ports, whatever their order: {3, 1} gives 2 and {1, 2, 3} gives
// 4.
TEST(UsbipState, LowestFreePortStartsAtOne) {
  struct Case {
    std::vector<std::uint32_t> used;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {{{}, 1}, {{2, 3}, 1}, {{1, 2, 3}, 4}, {{3, 1}, 2}};
  for (const auto& c : cases) {
    std::vector<PortRecord> records;
    for (auto p : c.used) records.push_back(record(p, 1));
    EXPECT_EQ(lowest_free_port(records), c.expected);
  }
}

}  // namespace
}  // namespace tarvellon::usbip_tool
