// The listener: its announcement on standard output, its end when the port is taken and its
// recovery when accepting fails for want of descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "host/log.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

TEST(UiServerTask, AnnouncesItselfAndServesThePageWithItsOwnPort) {
  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  const std::uint16_t port = free_port();
  testing::internal::CaptureStdout();
  {
    Runtime runtime;
    UiHooks hooks;
    hooks.pages = test::fixture_pages();
    spawn(runtime.executor(), ui_server_task(state, port, std::move(hooks)));
    ASSERT_TRUE(test::eventually([&] { return test::RawClient(port).connected(); }));
    test::RawClient c(port);
    c.send("GET /x HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    std::string reply = c.read_all();
    EXPECT_TRUE(reply.ends_with(test::fixture_page(port))) << reply;
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("interfaz en http://127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  for (const auto& line : recent_log()) EXPECT_EQ(line.find("interfaz en"), std::string::npos);
}

TEST(UiServerTask, EndsAndLogsWhenThePortIsTaken) {
  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  asio::io_context ctx;
  asio::ip::tcp::acceptor taken(ctx, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = taken.local_endpoint().port();
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);

  Runtime runtime;
  std::promise<void> ended;
  spawn(runtime.executor(),
        [](SharedState s, std::uint16_t p, std::promise<void>& done) -> asio::awaitable<void> {
          co_await ui_server_task(std::move(s), p);
          done.set_value();
        }(state, port, ended));
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(
      recent_log().back().ends_with("interfaz: el servidor local terminó: Address already in use"))
      << recent_log().back();
  // The task let go of its copy of the shared state.
  EXPECT_EQ(state.last_status.use_count(), 1);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

std::size_t log_lines_containing(std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : recent_log())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// Runs in a process of its own, whose descriptor limit it lowers. A forked helper (with
// descriptors of its own) opens more idle connections than the server has descriptors left;
// the server must log the failed accepts once, keep its port and serve again once the helper
// has gone. Returns the failure, empty on success.
std::string accept_failure_scenario() {
  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  const std::uint16_t port = free_port();
  Runtime runtime;
  UiHooks hooks;
  hooks.pages = test::fixture_pages();
  UiLimits limits;
  limits.head_timeout = std::chrono::milliseconds(600);
  limits.accept_backoff = std::chrono::milliseconds(20);
  spawn(runtime.executor(), ui_server_task(state, port, std::move(hooks), limits));
  // A first request, ended by the client's half-close, is served before the descriptors run out
  // below: the sanitizers check a type the first time it is used (the end-of-stream error's
  // here), with descriptors of their own. A bare connection would no longer do, since one whose
  // client has already gone is refused before it is read.
  if (!test::eventually([&] {
        test::RawClient c(port);
        c.shutdown_write();
        return c.connected() && !c.read_all().empty();
      }))
    return "the server did not start";

  int go[2];
  if (::pipe(go) != 0) return "pipe";
  const std::size_t spare = 6;
  const pid_t helper = ::fork();
  if (helper == 0) {
    // Only plain system calls here: the parent has threads.
    ::close(go[1]);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < spare + 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    }
    while (::read(go[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(go[0]);
  // Room for `spare` more descriptors in this process, then the helper connects.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = open_descriptors() + spare;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit";
  if (::write(go[1], "g", 1) != 1) return "write";

  const std::string failed = "interfaz: no se pudo aceptar una conexión (se reintenta): ";
  std::string outcome;
  const std::string ended = "interfaz: el servidor local terminó";
  test::eventually([&] { return log_lines_containing(failed) + log_lines_containing(ended) > 0; });
  if (log_lines_containing(ended) != 0) outcome = "the server ended";
  if (outcome.empty() && log_lines_containing(failed) == 0) outcome = "no failed accept was logged";
  // The helper's connections leave; the server answers again on the same port.
  ::close(go[1]);
  int status = 0;
  ::waitpid(helper, &status, 0);
  if (outcome.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    outcome = "the helper could not connect";
  std::string reply;
  test::eventually([&] {
    test::RawClient c(port);
    c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    reply = c.read_all();
    return !reply.empty();
  });
  if (outcome.empty() && !reply.ends_with(test::fixture_page(port)))
    outcome = "no page after the clients left: " + reply;
  // The accepts failed many times while the held connections waited for their deadline; one
  // line tells it.
  if (outcome.empty() && log_lines_containing(failed) != 1)
    outcome = std::to_string(log_lines_containing(failed)) + " lines for one run of failures";
  if (outcome.empty() && log_lines_containing(ended) != 0) outcome = "the server ended";
  return outcome;
}

TEST(UiServerTask, KeepsItsPortWhenAcceptingFailsForWantOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = accept_failure_scenario();
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::fflush(stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvellon
