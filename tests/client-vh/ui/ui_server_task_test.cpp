// The listener: its announcement on standard output, its end when the port is taken, its
// recovery when accepting fails for want of descriptors, and its second address on ::1 that keeps
// "localhost" the user's own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "host/config.hpp"
#include "host/log.hpp"
#include "support/other_account.hpp"
#include "ui/routes.hpp"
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

// Why no listener can be put on ::1 here; nothing when one can. CI has an IPv6 loopback, so a
// run without one fails rather than passing with nothing tested.
std::optional<std::string> ipv6_loopback_missing() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx);
  std::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) return "this computer has no IPv6 loopback (::1): " + ec.message();
  return std::nullopt;
}

// A port free on both 127.0.0.1 and ::1 when asked; 0 when none was found.
std::uint16_t port_free_on_both() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor v4(ctx, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = v4.local_endpoint().port();
    asio::ip::tcp::acceptor v6(ctx);
    std::error_code ec;
    v6.open(asio::ip::tcp::v6(), ec);
    if (!ec) v6.bind({asio::ip::address_v6::loopback(), port}, ec);
    if (!ec) return port;
  }
  return 0;
}

// A data folder, the shared state and a port free on both loopback addresses (0 when none was
// found) for one run of the real server task.
struct BothLoopbacksRun {
  test::TempDir data;
  test::ScopedEnv env{"LOCALAPPDATA", data.path()};
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  std::uint16_t port = port_free_on_both();

  // The server task with the fixture pages, on `runtime`.
  void start_server(Runtime& runtime) {
    UiHooks hooks;
    hooks.pages = test::fixture_pages();
    spawn(runtime.executor(), ui_server_task(state, port, std::move(hooks)));
  }
};

std::size_t log_lines_containing(std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : recent_log())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

TEST(UiServerTask, ServesTheUserOnIpv6LoopbackAndClosesAnotherAccountThereUnread) {
  if (auto why = ipv6_loopback_missing()) FAIL() << *why;
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  BothLoopbacksRun run;
  ASSERT_NE(run.port, 0);
  const std::uint16_t port = run.port;
  const std::string p = std::to_string(port);
  const std::string refused = "interfaz: conexión de otra cuenta rechazada (uid 65534)";
  const std::size_t refused_before = log_lines_containing(refused);
  Runtime runtime;
  run.start_server(runtime);
  ASSERT_TRUE(test::eventually([&] { return test::RawClient(port, true).connected(); }));

  // A browser at http://localhost:<port>/ reaches ::1 first.
  test::RawClient own(port, true);
  ASSERT_TRUE(own.connected());
  own.send("GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nOrigin: http://localhost:" + p +
           "\r\n\r\n");
  const std::string reply = own.read_all();
  EXPECT_TRUE(reply.ends_with(test::fixture_page(port))) << reply;

  auto plan = test::OtherAccountClients::Plan::asking(
      port, 3, "GET /__diag HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n");
  plan.ipv6 = true;
  test::OtherAccountClients other(plan);
  const auto outcome = other.outcome();
  ASSERT_TRUE(outcome.has_value()) << "the other account could not connect to [::1]:" << p;
  EXPECT_EQ(outcome->connected, 3u);
  EXPECT_EQ(outcome->reply_bytes, 0u);
  EXPECT_EQ(outcome->closed, 3u);
  EXPECT_EQ(log_lines_containing(refused), refused_before + 1);
  EXPECT_EQ(log_lines_containing("interfaz: no se pudo escuchar en [::1]:" + p), 0u);
}

// Another program that holds [::1] at the port gets the browser's http://localhost:<port>/, and
// its page's requests then reach the server on 127.0.0.1 with localhost as Host or Origin.
// The errors come from real binds, as the server gets them: an address this computer does not
// have stands for a missing ::1, a held port for ::1 taken by another program.
TEST(UiServerTask, OnlyAnAbsentAddressCountsAsNoIpv6Loopback) {
  asio::io_context ctx;
  auto bind_error = [&](const asio::ip::tcp::endpoint& where) {
    asio::ip::tcp::acceptor a(ctx);
    std::error_code ec;
    a.open(where.protocol(), ec);
    if (!ec) a.bind(where, ec);
    return ec;
  };
  asio::ip::tcp::acceptor held(ctx, {asio::ip::address_v4::loopback(), 0});
  const std::error_code absent = bind_error({asio::ip::make_address("192.0.2.1"), 0});
  const std::error_code in_use =
      bind_error({asio::ip::address_v4::loopback(), held.local_endpoint().port()});
  ASSERT_TRUE(absent) << "192.0.2.1 is an address of this computer";
  ASSERT_TRUE(in_use);
  EXPECT_TRUE(no_ipv6_loopback(absent)) << absent.message();
  EXPECT_TRUE(no_ipv6_loopback(asio::error::address_family_not_supported));
  EXPECT_FALSE(no_ipv6_loopback(in_use)) << in_use.message();
  EXPECT_FALSE(no_ipv6_loopback(asio::error::access_denied));
  EXPECT_FALSE(no_ipv6_loopback(std::error_code()));
}

TEST(UiServerTask, DistrustsLocalhostForTheRunWhenIpv6LoopbackIsHeldBeforeItStarts) {
  if (auto why = ipv6_loopback_missing()) FAIL() << *why;
  BothLoopbacksRun run;
  ASSERT_NE(run.port, 0);
  const std::uint16_t port = run.port;
  const std::string p = std::to_string(port);
  asio::io_context ctx;
  asio::ip::tcp::acceptor held(ctx, {asio::ip::address_v6::loopback(), port});
  std::atomic<int> activations{0};
  ACTIVATE_CALLBACK.set(std::make_shared<const std::function<void()>>([&] { ++activations; }));
  const std::string language_before = load_config().language;
  {
    Runtime runtime;
    run.start_server(runtime);
    ASSERT_TRUE(test::eventually([&] { return test::RawClient(port).connected(); }));

    const std::string forbidden(ui_routes::REPLY_FORBIDDEN);
    const std::string page = test::fixture_page(port);
    const std::string set_language = "GET /config/set?key=language&value=fr HTTP/1.1\r\n";
    struct Case {
      const char* what;
      std::string request;
      bool served;
    } cases[] = {
        {"the page at localhost", "GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", false},
        {"its log read", "GET /__diag HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", false},
        {"its same-origin write",
         set_language + "Host: localhost:" + p + "\r\nSec-Fetch-Site: same-origin\r\n\r\n", false},
        {"its write to 127.0.0.1",
         set_language + "Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n\r\n",
         false},
        {"our page at 127.0.0.1",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p +
             "\r\n\r\n",
         true},
        {"our web view",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: zp://localhost\r\n\r\n", true},
    };
    for (const auto& c : cases) {
      test::RawClient client(port);
      client.send(c.request);
      const std::string reply = client.read_all();
      if (c.served)
        EXPECT_TRUE(reply.ends_with(page)) << c.what << ": " << reply;
      else
        EXPECT_EQ(reply, forbidden) << c.what;
    }
    EXPECT_EQ(load_config().language, language_before);

    // A second start still brings the window back: its request names localhost without a port.
    test::RawClient second(port);
    second.send("GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(second.read_all(), test::json_reply(R"({"ok":true})"));
    EXPECT_EQ(activations.load(), 1);
  }
  ACTIVATE_CALLBACK.set(nullptr);
  // One line for the run, however many requests it refused.
  std::size_t lines = 0;
  for (const auto& line : recent_log()) {
    if (line.find("interfaz: no se pudo escuchar en [::1]:" + p + " (Address already in use)") ==
        std::string::npos)
      continue;
    ++lines;
    EXPECT_NE(line.find("solo se confía en 127.0.0.1"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 1u);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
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
