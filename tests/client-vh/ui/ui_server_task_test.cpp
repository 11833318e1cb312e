// The listener: its announcement on standard output, its end when accepting fails for good, its
// recovery when accepting fails for want of descriptors, and its second address on ::1 that keeps
// "localhost" the user's own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "host/config.hpp"
#include "host/log.hpp"
#include "platform/process.hpp"
#include "support/other_account.hpp"
#include "ui/routes.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

// The listeners of a fresh claim at `port` (0: one the system picks).
UiListeners claimed(std::uint16_t port = 0) {
  UiListeners listeners;
  const std::error_code ec = claim_ui_listeners(port, listeners);
  EXPECT_FALSE(ec) << ec.message();
  return listeners;
}

TEST(UiServerTask, AnnouncesItselfAndServesThePageWithItsOwnPort) {
  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  UiListeners listeners = claimed();
  const std::uint16_t port = listeners.port;
  testing::internal::CaptureStdout();
  {
    Runtime runtime;
    UiHooks hooks;
    hooks.pages = test::fixture_pages();
    spawn(runtime.executor(), ui_server_task(state, std::move(listeners), std::move(hooks)));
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

// A listener that cannot accept for good ends the server, which then names whoever holds its port
// (here another account's listener, standing in for a program that took it).
TEST(UiServerTask, EndsAndLogsWhenAcceptingFailsForGoodNamingThePortsHolder) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  test::OtherAccountClients holder(test::OtherAccountClients::Plan::listening(0));
  const auto listening = holder.outcome();
  ASSERT_TRUE(listening.has_value());
  UiListeners listeners;
  listeners.port = listening->port;
  // A socket that never listens: accepting on it fails with EINVAL, which no retry mends.
  listeners.v4.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);

  Runtime runtime;
  std::promise<void> ended;
  spawn(runtime.executor(),
        [](SharedState s, UiListeners l, std::promise<void>& done) -> asio::awaitable<void> {
          co_await ui_server_task(std::move(s), std::move(l));
          done.set_value();
        }(state, std::move(listeners), ended));
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(recent_log().back().ends_with(
      "interfaz: el servidor local terminó: Invalid argument (el puerto " +
      std::to_string(listening->port) + " lo tiene la cuenta uid 65534)"))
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

// A data folder, the shared state and the interface's listeners on both loopback addresses (the
// port 0 when they could not be claimed) for one run of the real server task.
struct BothLoopbacksRun {
  test::TempDir data;
  test::ScopedEnv env{"LOCALAPPDATA", data.path()};
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  UiListeners listeners = claimed();
  std::uint16_t port = listeners.port;

  // The server task with the fixture pages, on `runtime`.
  void start_server(Runtime& runtime, UiLimits limits = {}) {
    UiHooks hooks;
    hooks.pages = test::fixture_pages();
    spawn(runtime.executor(),
          ui_server_task(state, std::move(listeners), std::move(hooks), limits));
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

// Another program that holds [::1] at the port gets the browser's http://localhost:<port>/, and
// its page's requests then reach the server on 127.0.0.1 with localhost as Host or Origin.
// Its pages stay open at localhost after it lets [::1] go: this server then takes [::1] back, so no
// one else gets it, but localhost stays untrusted for the run.
TEST(UiServerTask, DistrustsLocalhostForTheRunOnceAnotherAccountHeldIpv6LoopbackAndTakesItBack) {
  if (auto why = ipv6_loopback_missing()) FAIL() << *why;
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  std::optional<test::OtherAccountClients> holder;
  holder.emplace(test::OtherAccountClients::Plan::listening(0, true));
  const auto listening = holder->outcome();
  ASSERT_TRUE(listening.has_value());
  const std::uint16_t port = listening->port;
  const std::string p = std::to_string(port);
  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  UiListeners listeners;
  ASSERT_FALSE(claim_ui_listeners(port, listeners)) << "127.0.0.1:" << p << " is taken";
  ASSERT_FALSE(listeners.v6.valid());
  std::atomic<int> activations{0};
  ACTIVATE_CALLBACK.set(std::make_shared<const std::function<void()>>([&] { ++activations; }));
  const std::string language_before = load_config().language;
  const std::string page = test::fixture_page(port);
  {
    Runtime runtime;
    UiHooks hooks;
    hooks.pages = test::fixture_pages();
    spawn(runtime.executor(), ui_server_task(state, std::move(listeners), std::move(hooks)));
    ASSERT_TRUE(test::eventually([&] { return test::RawClient(port).connected(); }));

    const std::string forbidden(ui_routes::REPLY_FORBIDDEN);
    const std::string set_language = "GET /config/set?key=language&value=fr HTTP/1.1\r\n";
    struct Case {
      const char* what;
      std::string request;
      bool served;
    } cases[] = {
        {"the page at localhost", "GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", false},
        {"the page at [::1]", "GET / HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", false},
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

    // The other account lets [::1] go: this server takes it back, and the page it served at
    // localhost still gets nothing.
    ASSERT_TRUE(holder->end_listening().has_value());
    holder.reset();
    std::string over_v6;
    test::eventually([&] {
      test::RawClient v6(port, true);
      v6.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n");
      over_v6 = v6.read_all();
      return !over_v6.empty();
    });
    EXPECT_TRUE(over_v6.ends_with(page)) << over_v6;
    asio::io_context ctx;
    asio::ip::tcp::acceptor again(ctx);
    std::error_code ec;
    again.open(asio::ip::tcp::v6(), ec);
    if (!ec) again.bind({asio::ip::address_v6::loopback(), port}, ec);
    EXPECT_EQ(ec, asio::error::address_in_use) << "[::1]:" << p << " is free again";
    for (const std::string& host : {"localhost:" + p, "[::1]:" + p}) {
      test::RawClient client(port, true);
      client.send("GET / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\n\r\n");
      EXPECT_EQ(client.read_all(), forbidden) << host;
    }
  }
  ACTIVATE_CALLBACK.set(nullptr);
  // One line when it was found held, however many requests were refused, and one when it was
  // taken back.
  EXPECT_EQ(log_lines_containing("interfaz: no se pudo escuchar en [::1]:" + p +
                                 " (Address already in use; el puerto " + p +
                                 " lo tiene la cuenta uid 65534), así que esta vez solo se confía "
                                 "en 127.0.0.1, no en localhost"),
            1u);
  EXPECT_EQ(log_lines_containing("interfaz: no se pudo escuchar en [::1]:" + p), 1u);
  EXPECT_EQ(log_lines_containing("interfaz: ya se escucha también en [::1]:" + p +
                                 "; localhost sigue sin ser de confianza esta vez, pues otro "
                                 "programa tuvo ese puerto"),
            1u);
}

// Writes `value` to the sysctl file `path`; whether that worked.
bool write_sysctl(const std::string& path, const char* value) {
  std::ofstream file(path);
  file << value;
  file.flush();
  return file.good();
}

// Whether a listener can be put on [::1] now.
bool ipv6_loopback_present() {
  return !ipv6_loopback_missing().has_value();
}

// Runs in a process of its own, in a network namespace of its own whose loopback has no ::1 at
// the start. The server trusts localhost then, since nobody can hold [::1]. Once ::1 comes back:
// when this server takes [::1] first (at the next request), localhost stays trusted; when another
// program takes it first, localhost is no longer trusted, for the rest of the run: once that
// program lets [::1] go this server takes it, but the pages it served may still be open. Returns
// the failure, empty on success.
std::string loopback_back_later_scenario(bool other_takes_it_first) {
  // Before any thread exists: a namespace is a thread's own, and new threads take their
  // creator's.
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const std::string lo_v6 = "/proc/sys/net/ipv6/conf/lo/disable_ipv6";
  if (!write_sysctl(lo_v6, "1")) return "cannot turn IPv6 off on lo";
  {
    platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (::ioctl(s.get(), SIOCSIFFLAGS, &lo) != 0) return "cannot bring lo up";
  }
  if (ipv6_loopback_present()) return "::1 is there after turning IPv6 off";

  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  UiListeners listeners;
  if (claim_ui_listeners(0, listeners)) return "no claim on 127.0.0.1";
  if (!no_ipv6_loopback(listeners.v6_error)) return "[::1]: " + listeners.v6_error.message();
  const std::uint16_t port = listeners.port;
  const std::string p = std::to_string(port);
  const std::string page = test::fixture_page(port);
  Runtime runtime;
  UiHooks hooks;
  hooks.pages = test::fixture_pages();
  UiLimits limits;
  // Only a request claims [::1] again here: the other program takes it first.
  limits.ipv6_retry = std::chrono::hours(1);
  spawn(runtime.executor(), ui_server_task(state, std::move(listeners), std::move(hooks), limits));
  auto at_localhost = [&] {
    test::RawClient c(port);
    c.send("GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nOrigin: http://localhost:" + p +
           "\r\n\r\n");
    return c.read_all();
  };
  if (!test::eventually([&] { return test::RawClient(port).connected(); }))
    return "the server did not start";
  if (!at_localhost().ends_with(page)) return "localhost refused while nobody could hold ::1";

  if (!write_sysctl(lo_v6, "0")) return "cannot turn IPv6 on again";
  if (!test::eventually(ipv6_loopback_present)) return "::1 did not come back";
  if (!other_takes_it_first) {
    if (!at_localhost().ends_with(page)) return "localhost refused once ::1 came back";
    asio::io_context ctx;
    asio::ip::tcp::acceptor other(ctx);
    std::error_code ec;
    other.open(asio::ip::tcp::v6(), ec);
    if (!ec) other.bind({asio::ip::address_v6::loopback(), port}, ec);
    if (ec != asio::error::address_in_use) return "[::1] was not taken: " + ec.message();
    return "";
  }
  std::optional<asio::io_context> other_ctx(std::in_place);
  std::optional<asio::ip::tcp::acceptor> other(std::in_place, *other_ctx);
  std::error_code ec;
  other->open(asio::ip::tcp::v6(), ec);
  if (!ec) other->bind({asio::ip::address_v6::loopback(), port}, ec);
  if (!ec) other->listen(16, ec);
  if (ec) return "the other program could not take [::1]: " + ec.message();
  const std::string while_taken = at_localhost();
  if (while_taken != ui_routes::REPLY_FORBIDDEN)
    return "localhost served while another program holds [::1]: " + while_taken;
  // Its pages may still be open at localhost: [::1] becomes ours again, localhost does not.
  other.reset();
  const std::string after = at_localhost();
  if (after != ui_routes::REPLY_FORBIDDEN)
    return "localhost served again after another program held [::1]: " + after;
  asio::ip::tcp::acceptor again(*other_ctx);
  again.open(asio::ip::tcp::v6(), ec);
  if (!ec) again.bind({asio::ip::address_v6::loopback(), port}, ec);
  if (ec != asio::error::address_in_use) return "[::1] was not taken back: " + ec.message();
  return "";
}

TEST(UiServerTask, AnIpv6LoopbackThatComesBackIsTrustedOnlyWhenThisServerTakesItFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool other_first : {false, true}) {
    EXPECT_EXIT(
        {
          const std::string failure = loopback_back_later_scenario(other_first);
          std::fprintf(stderr, "%s\n", failure.c_str());
          std::fflush(stderr);
          std::_Exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << (other_first ? "another program took [::1] first" : "this server took [::1] first");
  }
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
  UiListeners listeners = claimed();
  const std::uint16_t port = listeners.port;
  Runtime runtime;
  UiHooks hooks;
  hooks.pages = test::fixture_pages();
  UiLimits limits;
  limits.head_timeout = std::chrono::milliseconds(600);
  limits.accept_backoff = std::chrono::milliseconds(20);
  spawn(runtime.executor(), ui_server_task(state, std::move(listeners), std::move(hooks), limits));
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
