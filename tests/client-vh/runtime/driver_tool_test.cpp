/*
 * Tests the helpers that drive the usbip tool: finding stale ports in its port listing, reading
 * the attach output, formatting exit statuses, locating the executable, and the coroutines that
 * attach, detach and release the hub port. The parsing tests are plain tables fed straight to each
 * helper. The running tests use the FakeTool fixture, a shell script put first on PATH that
 * records every call in calls.log and answers from files the test writes with put. They then
 * compare the calls made, the app log lines written since the fixture's marker, the attached-port
 * cell and the status left in the shared state.
 */
#include "runtime/driver_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "host/log.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

namespace fs = std::filesystem;
using Ports = std::vector<std::uint32_t>;

// Writes in binary mode so "\r\n" and bytes such as "\xff" reach the file unchanged. The mode is
// set afterwards, which lets the fake tool be made executable (0755) or deliberately not (0644).
void write_file(const std::string& path, const std::string& text,
                fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// ---- parsing ----

TEST(StalePorts, ListingsOfTheVirtualHub) {
  const std::string usbip_win2 =
      "Imported USB devices\r\n"
      "====================\r\n"
      "Port 01: <Port in Use> at Full Speed(12Mbps)\r\n"
      "       Microsoft Corp. : Xbox One Controller (045e:02ea)\r\n"
      "       1-1 -> usbip://127.0.0.1:3240/1-1\r\n"
      "           -> remote bus/dev 001/002\r\n"
      "Port 02: <Port in Use> at High Speed(480Mbps)\r\n"
      "       unknown vendor : unknown product (1234:5678)\r\n"
      "       1-1 -> usbip://192.168.1.20:3240/1-1\r\n";
  struct Case {
    const char* what;
    std::string listing;
    Ports want;
  } cases[] = {
      {"usbip-win2 listing", usbip_win2, {1}},
      {"port 0 is marked too", "Port 00: <Port in Use>\n  usbip://127.0.0.1:3240/1-1\n", {0}},
      {"another local port", "Port 01:\n usbip://127.0.0.1:3241/1-1\n", {}},
      {"another bus id", "Port 01:\n usbip://127.0.0.1:3240/1-2\n", {}},
      {"needle before any port line", "usbip://127.0.0.1:3240/1-1\nPort 4:\n", {}},
      {"port number that does not parse", "Port 4:\nPort x:\nusbip://127.0.0.1:3240/1-1\n", {}},
      {"two needle lines",
       "Port 3: a\nusbip://127.0.0.1:3240/1-1\n-> usbip://127.0.0.1:3240/1-1",
       {3, 3}},
      {"no colon", "Port 7\nusbip://127.0.0.1:3240/1-1\n", {7}},
      {"lower case is not a port line", "Port 2:\nport 7:\nusbip://127.0.0.1:3240/1-1\n", {2}},
      {"plus sign and blanks", "  Port  +12 : x\n\tusbip://127.0.0.1:3240/1-1  \n", {12}},
      {"overflow", "Port 4294967296:\nusbip://127.0.0.1:3240/1-1\n", {}},
      {"largest port", "Port 4294967295:\nusbip://127.0.0.1:3240/1-1\n", {4294967295u}},
      {"a port line is never a needle line", "Port 9: usbip://127.0.0.1:3240/1-1\n", {}},
      {"ports in turn",
       "Port 1:\nusbip://127.0.0.1:3240/1-1\nPort 2:\nPort 5:\n"
       "usbip://127.0.0.1:3240/1-1\n",
       {1, 5}},
      {"empty", "", {}},
  };
  // The table pins the listing rules. A needle line belongs to the last port line that parsed, so
  // a needle before any port line, or after a "Port x:" that does not parse, yields nothing.
  // "port" in lower case is not a port line, so "Port 2:\nport 7:" still credits 2. A needle on
  // the port line itself never counts. Each matching needle adds one entry, so two needles under
  // port 3 give {3, 3}. 4294967295 fits in 32 bits while 4294967296 overflows and is dropped.
  for (const auto& c : cases) EXPECT_EQ(stale_ports(c.listing, 3240), c.want) << c.what;
}

// The number comes from the last non-blank line after trimming, so "adjuntado\n7\n" gives 7 but
// "7\nlisto" gives 0. "-1" and "99999999999" (beyond 32 bits) also give 0, so 0 means no port was
// read.
TEST(AttachOutput, PortOfTheLastLine) {
  struct Case {
    std::string out;
    std::uint32_t want;
  } cases[] = {
      {"", 0},         {"\n 2 \r\n", 2}, {"3", 3},  {"adjuntado\n7\n", 7},
      {"7\nlisto", 0}, {"+4", 4},        {"-1", 0}, {"99999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(attached_port_number(c.out), c.want) << c.out;
}

// The last non-blank line of stderr is taken, with "\r" trimmed. Stdout's last line is used only
// when stderr has nothing but blanks, and both empty give "".
TEST(AttachOutput, FailureLine) {
  struct Case {
    std::string out, err, want;
  } cases[] = {
      {"salida", "primera\r\nsegunda\r\n", "segunda"},
      {"una\nultima de stdout\n", "", "ultima de stdout"},
      {"una\nultima", " \n\t", "ultima"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_failure_line(c.out, c.err), c.want) << c.want;
}

// 2147483647, the largest positive 32-bit code, still prints in decimal, while 0xC0000135 prints
// in lower-case hex. A status with no code shows its signal number instead.
TEST(AttachOutput, ExitStatusText) {
  struct Case {
    platform::ExitStatus status;
    const char* want;
  } cases[] = {
      {{1, 0}, "exit code: 1"},
      {{255, 0}, "exit code: 255"},
      {{0x7FFFFFFF, 0}, "exit code: 2147483647"},
      {{0xC0000135, 0}, "exit code: 0xc0000135"},
      {{std::nullopt, 9}, "signal: 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.want);
}

// The fixed places are tried in order before PATH. PATH entries are then tried left to right,
// skipping a missing directory ("nada") and a directory named usbip (p1), so p2 wins over p3.
TEST(FindTool, FixedPlacesThenPath) {
  test::TempDir t;
  for (const char* d : {"a", "b", "p1", "p2", "p3"}) fs::create_directories(t.file(d));
  fs::create_directories(t.file("p1/usbip"));  // a directory of that name does not count
  write_file(t.file("a/usbip"), "x");
  write_file(t.file("b/usbip"), "x");
  write_file(t.file("p2/usbip"), "x");
  write_file(t.file("p3/usbip"), "x");
  // The link lives in p2 and targets p3's file; the "links are followed" case expects the link's
  // own path back, not its target.
  fs::create_symlink(t.file("p3/usbip"), t.file("p2/enlace"));
  // The PATH-style list is colon-separated, in the order nada, p1, p2, p3, which the third case
  // relies on.
  std::string path_list =
      t.file("nada") + ":" + t.file("p1") + ":" + t.file("p2") + ":" + t.file("p3");
  struct Case {
    const char* what;
    std::vector<std::string> fixed;
    std::optional<std::string> path;
    std::string_view name;
    std::optional<std::string> want;
  } cases[] = {
      {"first fixed place wins",
       {t.file("a/usbip"), t.file("b/usbip")},
       path_list,
       "usbip",
       t.file("a/usbip")},
      {"second fixed place",
       {t.file("none/usbip"), t.file("b/usbip")},
       path_list,
       "usbip",
       t.file("b/usbip")},
      {"PATH in order, directory skipped",
       {t.file("none/usbip")},
       path_list,
       "usbip",
       t.file("p2/usbip")},
      {"links are followed", {}, t.file("p2"), "enlace", t.file("p2/enlace")},
      {"PATH unset", {t.file("none/usbip")}, std::nullopt, "usbip", std::nullopt},
      {"nowhere", {}, t.file("p1") + ":" + t.file("nada"), "usbip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_tool(c.fixed, c.path, c.name), c.want) << c.what;
}

// ---- running the tool ----

// A stand-in tool named "usbip" first on PATH. Each run appends its arguments, one "[arg]" each,
// to calls.log; "port" prints port.out; "detach" prints detach.out and detach.err (else
// "ignorado") and exits with the code in detach.code (else 0); anything else is the attach,
// which prints attach.out and attach.err and exits with the code in attach.code.
class FakeTool : public ::testing::Test {
 protected:
  // The port listing always ends with exit code 4, yet the attach test still gets its stale ports
  // from it, so the listing's output is read despite a non-zero exit. When detach.err is absent,
  // "ignorado" goes to stderr, so a successful detach always has some stderr text.
  FakeTool() {
    write_file(tool(),
               "#!/bin/sh\n"
               "d=\"$(dirname \"$0\")\"\n"
               "{ printf 'call'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } "
               ">> \"$d/calls.log\"\n"
               "case \"$1\" in\n"
               "  port) cat \"$d/port.out\" 2>/dev/null; exit 4;;\n"
               "  detach) cat \"$d/detach.out\" 2>/dev/null\n"
               "     cat \"$d/detach.err\" >&2 2>/dev/null || echo 'ignorado' >&2\n"
               "     exit \"$(cat \"$d/detach.code\" 2>/dev/null || echo 0)\";;\n"
               "  *) cat \"$d/attach.out\" 2>/dev/null; cat \"$d/attach.err\" >&2 2>/dev/null\n"
               "     exit \"$(cat \"$d/attach.code\" 2>/dev/null || echo 0)\";;\n"
               "esac\n",
               fs::perms(0755));
    // Logging the marker first lets log_lines drop whatever earlier tests wrote to the shared app
    // log.
    app_log(marker_);
  }
  std::string tool() const { return dir_.file("usbip"); }
  void put(const std::string& name, const std::string& text) { write_file(dir_.file(name), text); }
  // This returns an empty vector when the tool was never run, which
  // ReleaseHandsAStoredPortToOneDetach polls for.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string all = test::read_file(dir_.file("calls.log"));
    for (auto line : tool_lines(all)) out.emplace_back(line);
    return out;
  }
  // The log lines written since the last marker, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& line : recent_log()) {
      // Drops the first 14 characters, the time stamp prefix of each app log line.
      std::string text = line.substr(14);
      // Each marker seen restarts the list, so only the lines after the latest marker remain.
      // Tests that loop over cases log the marker again before each case.
      if (text == marker_) {
        out.clear();
        continue;
      }
      out.push_back(text);
    }
    return out;
  }
  // Runs the body on one thread with a 20-second limit and asserts that test::run_async reports
  // success.
  void run(const std::function<asio::awaitable<void>()>& body) {
    ASSERT_TRUE(test::run_async(body, 1, std::chrono::seconds(20)));
  }

  test::TempDir dir_;
  test::TempDir data_;
  // LOCALAPPDATA points to a fresh temporary directory for each fixture.
  test::ScopedEnv data_env_{"LOCALAPPDATA", data_.path()};
  // The fake tool's directory comes first on PATH. /usr/bin and /bin follow so the script can find
  // sh, cat and dirname.
  test::ScopedEnv path_env_{"PATH", dir_.path() + ":/usr/bin:/bin"};
  // The marker includes the temporary directory's path, so it is unique to this fixture instance.
  std::string marker_ = "-- prueba " + dir_.path() + " --";
  SharedState state_ = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
};

// An argument containing a blank and an empty argument each arrive as separate arguments, as
// calls.log shows. The non-UTF-8 stderr byte is returned as is, and exit code 3 comes back as {3,
// 0}.
TEST_F(FakeTool, RunToolCapturesBothOutputsAndTheExitCode) {
  put("attach.out", "uno\ndos");
  put("attach.err", std::string("mal\xff", 4));
  put("attach.code", "3");
  run([&]() -> asio::awaitable<void> {
    std::vector<std::string> args{"con blanco", "", "--x"};
    Result<ToolRun> r = co_await run_tool(tool(), std::move(args));
    EXPECT_TRUE(r.ok());
    if (!r) co_return;
    EXPECT_EQ(r->status, (platform::ExitStatus{3, 0}));
    EXPECT_EQ(r->out, "uno\ndos");
    EXPECT_EQ(r->err, std::string("mal\xff", 4));
  });
  EXPECT_EQ(calls(), std::vector<std::string>{"call [con blanco] [] [--x]"});
}

// The listing marks ports 1 and 0 as pointing at 3240, while port 4 points at 3241 and is left
// alone. Port 0 is logged as stale but no detach runs for it, matching detach_port(0) doing
// nothing. Detach and logging follow listing order, and the attach output "\n 2 \r\n" stores 2.
TEST_F(FakeTool, AttachDetachesStalePortsThenStoresTheHubPort) {
  put("port.out",
      "Port 01: <Port in Use>\n  usbip://127.0.0.1:3240/1-1\n"
      "Port 00: <Port in Use>\n  usbip://127.0.0.1:3240/1-1\n"
      "Port 04: <Port in Use>\n  usbip://127.0.0.1:3241/1-1\n");
  put("detach.out", "  port 1 detached\r\n");
  put("attach.out", "\n 2 \r\n");
  AttachedPort cell = make_attached_port();
  run([&]() -> asio::awaitable<void> { co_await attach_task(state_, cell, 0, 3240); });
  EXPECT_EQ(cell->load(), 2u);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "call [port]",
                         "call [detach] [-p] [1]",
                         "call [--tcp-port] [3240] [attach] [-r] [127.0.0.1] [-b] [1-1] [--terse]",
                     }));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "driver: puerto 1 apuntaba a este puente; se suelta",
                             "driver: detach del puerto 1: port 1 detached",
                             "driver: puerto 0 apuntaba a este puente; se suelta",
                             "driver: adjuntado (puerto 2 del hub virtual)",
                         }));
  // A successful attach leaves no status text behind.
  EXPECT_FALSE(state_.last_status->get());
}

// Empty attach output reads as port 0, and that 0 overwrites the 9 already in the cell.
TEST_F(FakeTool, AttachThatPrintsNothingStoresZero) {
  AttachedPort cell = make_attached_port();
  cell->store(9);
  run([&]() -> asio::awaitable<void> { co_await attach_task(state_, cell, 0, 5000); });
  EXPECT_EQ(cell->load(), 0u);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "call [port]",
                         "call [--tcp-port] [5000] [attach] [-r] [127.0.0.1] [-b] [1-1] [--terse]",
                     }));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"driver: adjuntado (puerto 0 del hub virtual)"});
}

// A failed attach keeps the cell's previous value (6). It logs "usbip attach falló (exit status):
// failure line" and shows the same text inside the status JSON.
TEST_F(FakeTool, FailedAttachIsLoggedAndShownAndLeavesTheCell) {
  struct Case {
    const char* what;
    std::string out, err, code;
    std::string error;
  } cases[] = {
      {"stderr's last line", "salida", "primera linea\nsegunda linea\n", "1",
       "usbip attach falló (exit code: 1): segunda linea"},
      {"stdout when stderr is empty", "intento\nsin dispositivo\n", "", "2",
       "usbip attach falló (exit code: 2): sin dispositivo"},
      {"both empty", "", "", "1", "usbip attach falló (exit code: 1): "},
  };
  for (const auto& c : cases) {
    put("attach.out", c.out);
    put("attach.err", c.err);
    put("attach.code", c.code);
    app_log(marker_);
    AttachedPort cell = make_attached_port();
    cell->store(6);
    run([&]() -> asio::awaitable<void> { co_await attach_task(state_, cell, 0, 3240); });
    EXPECT_EQ(cell->load(), 6u) << c.what;
    EXPECT_EQ(log_lines(), std::vector<std::string>{"driver: " + c.error}) << c.what;
    EXPECT_EQ(state_.last_status->get(),
              "{\"text\":\"Windows no ha adjuntado el mando: " + c.error +
                  ". Comprueba el driver usbip-win2 (0.9.7.5).\",\"online\":true}")
        << c.what;
  }
}

// With the script no longer executable, starting it fails with EACCES. The attach reports
// "ejecutando <path>: reason", the detach logs "detach: reason", and the cell keeps its 0.
TEST_F(FakeTool, ToolThatCannotStart) {
  fs::permissions(tool(), fs::perms(0644));  // a file, but not executable
  std::string denied = std::system_category().message(EACCES);
  std::string error = "ejecutando " + tool() + ": " + denied;
  AttachedPort cell = make_attached_port();
  run([&]() -> asio::awaitable<void> {
    co_await attach_task(state_, cell, 0, 3240);
    co_await detach_port(3);
  });
  // The listing could not run either; that is skipped without a word.
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"driver: " + error, "driver: detach: " + denied}));
  EXPECT_EQ(state_.last_status->get(),
            "{\"text\":\"Windows no ha adjuntado el mando: " + error +
                ". Comprueba el driver usbip-win2 (0.9.7.5).\",\"online\":true}");
  EXPECT_EQ(cell->load(), 0u);
}

// With the tool removed and PATH holding only its empty directory, the attach logs and shows the
// not-found message. detach_port(3) then adds no log line.
TEST_F(FakeTool, ToolNowhere) {
  fs::remove(tool());
  test::ScopedEnv only_empty("PATH", dir_.path());
  AttachedPort cell = make_attached_port();
  run([&]() -> asio::awaitable<void> {
    co_await attach_task(state_, cell, 0, 3240);
    co_await detach_port(3);
  });
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{
                "driver: no se encuentra usbip.exe: el driver usbip-win2 no está instalado"});
  EXPECT_EQ(state_.last_status->get(),
            "{\"text\":\"Windows no ha adjuntado el mando: no se encuentra usbip.exe: el driver "
            "usbip-win2 no está instalado. Comprueba el driver usbip-win2 (0.9.7.5).\","
            "\"online\":true}");
}

// detach_port(0) runs nothing. For port 12 the trimmed last non-blank stdout line is logged, even
// though the script also wrote "ignorado" to stderr.
TEST_F(FakeTool, DetachLogsWhatTheToolSaid) {
  put("detach.out", "\n  puerto suelto\n\n");
  run([&]() -> asio::awaitable<void> {
    co_await detach_port(0);
    co_await detach_port(12);
  });
  EXPECT_EQ(calls(), std::vector<std::string>{"call [detach] [-p] [12]"});
  EXPECT_EQ(log_lines(), std::vector<std::string>{"driver: detach del puerto 12: puerto suelto"});
}

// A failed detach logs its exit status followed by the same failure line as the attach: stderr's
// last line, else stdout's, else nothing. The files written with put persist across cases, so each
// case overwrites all three.
TEST_F(FakeTool, FailedDetachLogsTheExitStatusAndTheToolsReason) {
  struct Case {
    const char* what;
    std::string out, err, code;
    std::string logged;
  } cases[] = {
      {"reason on stderr", "", "usbip: error: unreadable reply from the host\n", "1",
       "driver: detach del puerto 1 falló (exit code: 1): usbip: error: unreadable reply from the "
       "host"},
      {"reason on stdout only", "intento\nsin puerto\n", "", "3",
       "driver: detach del puerto 1 falló (exit code: 3): sin puerto"},
      {"no reason given", "", "", "2", "driver: detach del puerto 1 falló (exit code: 2): "},
  };
  for (const auto& c : cases) {
    put("detach.out", c.out);
    put("detach.err", c.err);
    put("detach.code", c.code);
    app_log(marker_);
    run([&]() -> asio::awaitable<void> { co_await detach_port(1); });
    EXPECT_EQ(log_lines(), std::vector<std::string>{c.logged}) << c.what;
  }
}

// A host that ended with the phone's connection has already freed its port: the tool then says
// the port is not in use, which is what the detach wanted. Only that exact answer, for the port
// asked, counts; anything else is still a failure.
TEST_F(FakeTool, DetachOfAPortAlreadyFreeIsNoFailure) {
  // The expected log line when the tool reports the port as already free.
  const std::string free = "driver: detach del puerto 12: ya estaba suelto";
  // The prefix that every expected failure line in this table shares.
  const std::string failed = "driver: detach del puerto 12 falló ";
  struct Case {
    const char* what;
    std::string out, err, code;
    std::string logged;
  } cases[] = {
      {"the tool's answer", "", "usbip: error: port 12 is not in use\n", "1", free},
      {"line ends and blanks", "", "\r\n  usbip: error: port 12 is not in use \r\n", "1", free},
      {"after an earlier line", "", "aviso\nusbip: error: port 12 is not in use", "1", free},
      {"another port", "", "usbip: error: port 1 is not in use\n", "1",
       failed + "(exit code: 1): usbip: error: port 1 is not in use"},
      {"a port that starts alike", "", "usbip: error: port 123 is not in use\n", "1",
       failed + "(exit code: 1): usbip: error: port 123 is not in use"},
      {"another exit code", "", "usbip: error: port 12 is not in use\n", "2",
       failed + "(exit code: 2): usbip: error: port 12 is not in use"},
      {"not the last line", "", "usbip: error: port 12 is not in use\nfallo interno\n", "1",
       failed + "(exit code: 1): fallo interno"},
      {"on standard output", "usbip: error: port 12 is not in use\n", "", "1",
       failed + "(exit code: 1): usbip: error: port 12 is not in use"},
  };
  // Only a last stderr line that, once trimmed, reads exactly "usbip: error: port 12 is not in
  // use", with exit code 1, counts as free. Port 1, port 123, exit code 2, a later line or the
  // text on stdout all log a failure.
  for (const auto& c : cases) {
    put("detach.out", c.out);
    put("detach.err", c.err);
    put("detach.code", c.code);
    app_log(marker_);
    run([&]() -> asio::awaitable<void> { co_await detach_port(12); });
    EXPECT_EQ(log_lines(), std::vector<std::string>{c.logged}) << c.what;
  }
}

// Release takes the stored port, leaves 0 in the cell and starts a detach for it. So the first
// call with nothing stored and the third call after the port is taken both run nothing.
TEST_F(FakeTool, ReleaseHandsAStoredPortToOneDetach) {
  AttachedPort cell = make_attached_port();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    release_attached_port(ex, cell, state_);  // nothing stored: nothing runs
    cell->store(5);
    release_attached_port(ex, cell, state_);
    release_attached_port(ex, cell, state_);  // already taken
    EXPECT_EQ(cell->load(), 0u);
    // Polls up to 400 × 5 ms, about 2 s, for the first call. The extra 50 ms gives a stray second
    // detach time to show up in calls.log.
    for (int i = 0; i < 400 && calls().empty(); ++i)
      co_await test::sleep_for(std::chrono::milliseconds(5));
    co_await test::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_EQ(calls(), std::vector<std::string>{"call [detach] [-p] [5]"});
}

}  // namespace
}  // namespace tarvellon
