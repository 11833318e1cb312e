#include "main/startup.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "host/log.hpp"
#include "platform/paths.hpp"
#include "platform/peer_owner.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "support/listener.hpp"
#include "support/other_account.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  test::Listener l;
  return l.port();
}

// Texts of the log lines written to the current log file since construction.
class LogWatch {
 public:
  LogWatch() : path_(log_file_path()), offset_(test::read_file(path_).size()) {}
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    std::string added = test::read_file(path_).substr(offset_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = added.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(added.substr(start + 14, nl - start - 14));  // after "HH:MM:SS.mmmZ "
    }
    return out;
  }

 private:
  std::string path_;
  std::size_t offset_;
};

TEST(ParsePort, PlusAndDigitsOnlyUpTo65535) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"7580", 7580},
      {"+7581", 7581},
      {"0", 0},
      {"65535", 65535},
      {"0000000000080", 80},
      {"65536", std::nullopt},
      {"99999999999", std::nullopt},
      {" 7580", std::nullopt},
      {"7580 ", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"75a0", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.want) << c.text;
}

TEST(PortFromEnv, PrimaryThenDeprecatedThenDefault) {
  test::TempDir data;
  test::ScopedEnv local("LOCALAPPDATA", data.path());
  const std::string warning =
      "aviso: la variable ZP_UI_PORT est\xC3\xA1 obsoleta; ren\xC3\xB3mbrala a TARVELLON_UI_PORT";
  struct Case {
    std::optional<std::string> primary, deprecated;
    std::uint16_t want;
    bool warns;
  } cases[] = {
      {"7600", "7700", 7600, false},
      {"+7601", std::nullopt, 7601, false},
      {"letras", "7702", 7702, true},
      {" 7603", "+7703", 7703, true},
      {"70000", std::nullopt, 7580, false},
      {std::nullopt, "7704", 7704, true},
      {std::nullopt, "x", 7580, false},
      {std::nullopt, std::nullopt, 7580, false},
      {"", "", 7580, false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv p("TARVELLON_UI_PORT", c.primary), d("ZP_UI_PORT", c.deprecated);
    LogWatch watch;
    EXPECT_EQ(port_from_env("TARVELLON_UI_PORT", "ZP_UI_PORT", 7580), c.want)
        << c.primary.value_or("<unset>") << " / " << c.deprecated.value_or("<unset>");
    EXPECT_EQ(watch.texts(),
              c.warns ? std::vector<std::string>{warning} : std::vector<std::string>{})
        << c.primary.value_or("<unset>") << " / " << c.deprecated.value_or("<unset>");
  }
}

TEST(StartupArguments, HiddenDecisionAndServerSeed) {
  UserConfig plain;
  plain.server = " 192.0.2.5:7575 ";
  UserConfig hidden_setting;
  hidden_setting.start_hidden = true;
  struct Case {
    const char* name;
    const UserConfig& config;
    std::vector<std::string> args;
    bool hidden;
    std::string seed;
  } cases[] = {
      {"no arguments", plain, {}, false, "192.0.2.5:7575"},
      {"--tray then an address", plain, {"--tray", "10.0.0.2:7575"}, true, "10.0.0.2:7575"},
      {"--minimized", plain, {"--minimized"}, true, "192.0.2.5:7575"},
      {"--hidden after the address", plain, {" h:1\t", "--hidden"}, true, "h:1"},
      {"capital T does not hide", plain, {"--Tray"}, false, "192.0.2.5:7575"},
      {"switches match whole arguments", plain, {"--tray=1", "-tray"}, false, "192.0.2.5:7575"},
      {"setting hides without switches", hidden_setting, {}, true, std::string(DEFAULT_SERVER)},
      {"blank argument seeds an empty address", plain, {"   "}, false, ""},
      {"empty argument counts too", plain, {"", "b:2"}, false, ""},
      {"first non-switch wins", plain, {"-x", "a:1", "b:2"}, false, "a:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_hidden_decision(c.config, c.args), c.hidden) << c.name;
    EXPECT_EQ(server_seed(c.config, c.args), c.seed) << c.name;
  }
}

// Whether a socket of another program can bind `address`:`port` now, with address or port reuse
// or neither: the error of its bind, 0 when it could.
int bind_error(const char* address, std::uint16_t port, int reuse_option) {
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  platform::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (reuse_option != 0) {
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, reuse_option, &on, sizeof on);
  }
  sockaddr_storage where{};
  socklen_t len = 0;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(where);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(where);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    len = sizeof a;
  }
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), len) == 0 ? 0 : errno;
}

// Every address another program could bind to be reached at 127.0.0.1:`port` or [::1]:`port`:
// none can be bound while `port` is claimed. Empty when none could; otherwise what could.
std::string bindable_while_claimed(std::uint16_t port) {
  std::string bound;
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1"}) {
    for (int reuse : {0, SO_REUSEADDR, SO_REUSEPORT}) {
      const int err = bind_error(address, port, reuse);
      if (err != EADDRINUSE)
        bound += std::string(address) + " (reuse " + std::to_string(reuse) +
                 "): " + std::strerror(err) + "; ";
    }
  }
  return bound;
}

// A connection to 127.0.0.1:`port` (or [::1]); not valid when it was refused.
platform::UniqueFd connect_to(std::uint16_t port, bool v6 = false) {
  platform::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  a6.sin6_addr = in6addr_loopback;
  const int done = v6 ? ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                      : ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  if (done != 0) fd.reset();
  return fd;
}

// Accepts the connection waiting on the listening socket `fd`, if one comes within 5 s.
bool accepts_on(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, 5000) != 1) return false;
  platform::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  return conn.valid();
}

// The sockets that decide the single instance are the ones the interface serves: from the claim
// on, no other program can bind the port on either loopback address, and connections to it wait
// on the claimed listeners. Port 0 claims a port the system picks, on both addresses.
TEST(SingleInstance, AFreePortIsClaimedOnBothLoopbacksAndKept) {
  for (const std::uint16_t asked : {free_port(), std::uint16_t{0}}) {
    InstanceClaim claim = claim_single_instance(asked);
    ASSERT_EQ(claim.outcome, InstanceClaim::Outcome::first) << asked;
    const std::uint16_t port = claim.listeners.port;
    if (asked != 0) {
      EXPECT_EQ(port, asked);
    }
    ASSERT_NE(port, 0);
    ASSERT_TRUE(claim.listeners.v4.valid());
    // CI has an IPv6 loopback: a run without one fails rather than passing untested.
    ASSERT_TRUE(claim.listeners.v6.valid()) << claim.listeners.v6_error.message();
    EXPECT_EQ(bindable_while_claimed(port), "") << asked;

    const platform::UniqueFd v4 = connect_to(port);
    const platform::UniqueFd v6 = connect_to(port, true);
    ASSERT_TRUE(v4.valid());
    ASSERT_TRUE(v6.valid());
    EXPECT_TRUE(accepts_on(claim.listeners.v4.get()));
    EXPECT_TRUE(accepts_on(claim.listeners.v6.get()));
  }
}

// A holder that takes the request but never answers is not the first instance: the start says
// whose the port is instead of ending as a second start.
TEST(SingleInstance, HeldPortGetsExactlyTheActivationRequest) {
  test::Listener holder;
  const InstanceClaim claim = claim_single_instance(holder.port());
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::unanswered);
  EXPECT_EQ(claim.why, "el puerto " + std::to_string(holder.port()) + " lo tiene la cuenta uid " +
                           std::to_string(::geteuid()) +
                           " (Address already in use) y nada responde en él como este programa");
  std::string got = holder.receive_one();
  EXPECT_EQ(got.size(), 64u);
  EXPECT_EQ(got, "GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// A port this user may not listen on is no port another program holds: the start says what it was
// refused. Run as another account, for whom a port below 1024 is refused.
TEST(SingleInstanceDeathTest, APortThisUserMayNotUseIsToldAsSuch) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(test::OTHER_ACCOUNT, test::OTHER_ACCOUNT, test::OTHER_ACCOUNT) != 0 ||
            ::setresuid(test::OTHER_ACCOUNT, test::OTHER_ACCOUNT, test::OTHER_ACCOUNT) != 0)
          std::_Exit(2);
        const InstanceClaim claim = claim_single_instance(1);
        std::fprintf(stderr, "%s\n", claim.why.c_str());
        std::_Exit(claim.outcome == InstanceClaim::Outcome::unanswered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "no se puede escuchar en el puerto 1 \\(Permission denied\\) y nada responde en él como este "
      "programa");
}

// The running instance turns away a connection whose owner it cannot tell, and a socket its
// program has closed has none: the second start waits for the answer before it closes.
TEST(SingleInstance, TheActivationStaysConnectedUntilItIsAnswered) {
  test::Listener holder;
  std::future<InstanceClaim> claimed = std::async(
      std::launch::async, [port = holder.port()] { return claim_single_instance(port); });
  pollfd waiting{holder.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  const int conn = ::accept(holder.fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string request;
  char buf[256];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << request;
    request.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(request, ACTIVATION_REQUEST);
  // Unanswered, the second start keeps its end open: no end of stream comes.
  pollfd open_end{conn, POLLIN, 0};
  EXPECT_EQ(::poll(&open_end, 1, 500), 0);
  const auto owner = platform::peer_owner(conn);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(*owner, ::geteuid());
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(reply.size()));
  ::close(conn);
  ASSERT_EQ(claimed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(claimed.get().outcome, InstanceClaim::Outcome::activated);
}

// A holder of this user's that answers a byte a second, for half a minute, keeps the start no
// longer than ACTIVATION_DEADLINE; the start closes its end then.
TEST(SingleInstance, ADrippingHolderDoesNotKeepTheStartWaiting) {
  test::Listener holder;
  std::atomic<bool> start_closed{false};
  std::jthread drip([&] {
    pollfd waiting{holder.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return;
    platform::UniqueFd conn(::accept(holder.fd(), nullptr, nullptr));
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() >= next) {
        if (::send(conn.get(), "x", 1, MSG_NOSIGNAL) != 1) return;
        next += 1s;
      }
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      pollfd readable{conn.get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) == 1) {
        char buf[256];
        if (::recv(conn.get(), buf, sizeof buf, 0) <= 0) {
          start_closed = true;
          return;
        }
      }
    }
  });
  std::future<InstanceClaim> claimed = std::async(
      std::launch::async, [port = holder.port()] { return claim_single_instance(port); });
  // Well before the drip ends.
  ASSERT_EQ(claimed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(claimed.get().outcome, InstanceClaim::Outcome::unanswered);
  drip.join();
  EXPECT_TRUE(start_closed);
}

TEST(SingleInstance, AnotherAccountsListenerIsSentNothing) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  test::OtherAccountClients holder(test::OtherAccountClients::Plan::listening(0));
  const auto listening = holder.outcome();
  ASSERT_TRUE(listening.has_value());
  const InstanceClaim claim = claim_single_instance(listening->port);
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::foreign);
  EXPECT_EQ(claim.holder, test::OTHER_ACCOUNT);
  const auto reached = holder.end_listening();
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(reached->connected, 0u);
  EXPECT_EQ(reached->reply_bytes, 0u);
}

// prepare_startup with its own data and config folders and a chosen interface port.
class Startup : public ::testing::Test {
 protected:
  void write_config(const std::string& text) {
    std::filesystem::create_directories(data_.path() + "/Tarvellon");
    std::ofstream(data_.path() + "/Tarvellon/config.ini") << text;
  }
  std::string entry() const { return config_.path() + "/autostart/tarvellon.desktop"; }

  test::TempDir data_, config_;
  test::ScopedEnv local_{"LOCALAPPDATA", data_.path()};
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path()};
  test::ScopedEnv ui_{"TARVELLON_UI_PORT", std::nullopt};
  test::ScopedEnv zp_ui_{"ZP_UI_PORT", std::nullopt};
  test::ScopedEnv usbip_{"TARVELLON_USBIP_PORT", "4321"};
  test::ScopedEnv zp_usbip_{"ZP_USBIP_PORT", std::nullopt};
};

TEST_F(Startup, StartsTheBridgeThreadWithBothPortsAndTheClaimedListeners) {
  write_config("server=192.0.2.9:7575\nstart_with_windows=1\n");
  std::uint16_t port = free_port();
  test::ScopedEnv ui("ZP_UI_PORT", std::to_string(port));
  LogWatch watch;

  std::string seeded = "<none>";
  bool vibrator = false;
  std::promise<std::tuple<std::string, std::uint16_t, std::uint16_t>> bridge_saw;
  std::promise<std::string> bindable;
  std::promise<bool> served;
  StartupWiring wiring;
  wiring.seed_server = [&](std::string s) { seeded = std::move(s); };
  wiring.install_local_vibrator = [&] { vibrator = true; };
  wiring.bridge = [&](UiListeners listeners, std::uint16_t usbip_port) {
    bridge_saw.set_value({platform::current_thread_name(), listeners.port, usbip_port});
    // The port was never let go between the claim and here, where it is served.
    bindable.set_value(bindable_while_claimed(listeners.port));
    const platform::UniqueFd client = connect_to(listeners.port);
    served.set_value(client.valid() && accepts_on(listeners.v4.get()));
  };
  std::vector<std::string> args{"--tray"};
  auto state = prepare_startup(args, wiring);

  ASSERT_TRUE(state);
  EXPECT_TRUE(state->start_hidden);
  EXPECT_EQ(state->ui_port, port);
  EXPECT_EQ(state->usbip_port, 4321);
  EXPECT_EQ(state->config.server, "192.0.2.9:7575");
  EXPECT_EQ(seeded, "192.0.2.9:7575");
  EXPECT_TRUE(vibrator);
  auto saw = bridge_saw.get_future();
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(saw.get(), std::make_tuple(std::string("puente"), port, std::uint16_t{4321}));
  EXPECT_EQ(bindable.get_future().get(), "");
  EXPECT_TRUE(served.get_future().get());
  EXPECT_TRUE(test::read_file(entry()).find("\" --tray\n") != std::string::npos);
  auto texts = watch.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(
      texts.front(),
      "aviso: la variable ZP_UI_PORT est\xC3\xA1 obsoleta; ren\xC3\xB3mbrala a TARVELLON_UI_PORT");
}

TEST_F(Startup, SecondInstanceStartsNothingButRewritesTheEntry) {
  write_config("start_with_windows=1\n");
  test::Listener holder;
  test::ScopedEnv ui("TARVELLON_UI_PORT", std::to_string(holder.port()));
  std::string seeded;
  bool started = false;
  StartupWiring wiring;
  wiring.seed_server = [&](std::string s) { seeded = std::move(s); };
  wiring.install_local_vibrator = [&] { started = true; };
  wiring.bridge = [&](UiListeners, std::uint16_t) { started = true; };
  std::vector<std::string> args{"10.9.8.7:7575"};
  // The first instance's answer to the activation.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

  auto first = std::async(std::launch::async, [&] { return holder.answer_one(answer); });
  EXPECT_FALSE(prepare_startup(args, wiring).has_value());
  EXPECT_EQ(first.get(), std::string(ACTIVATION_REQUEST));
  EXPECT_FALSE(started);
  EXPECT_EQ(seeded, "10.9.8.7:7575");
  EXPECT_TRUE(std::filesystem::exists(entry()));

  // With the setting off, the next start removes the entry.
  write_config("start_with_windows=0\n");
  first = std::async(std::launch::async, [&] { return holder.answer_one(answer); });
  EXPECT_FALSE(prepare_startup(args, wiring).has_value());
  EXPECT_EQ(first.get(), std::string(ACTIVATION_REQUEST));
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(Startup, FailureInTheBridgeEndsOnlyThatThread) {
  std::uint16_t port = free_port();
  test::ScopedEnv ui("TARVELLON_UI_PORT", std::to_string(port));
  LogWatch watch;
  StartupWiring wiring;
  wiring.bridge = [](UiListeners, std::uint16_t) { throw std::runtime_error("sin red"); };
  ASSERT_TRUE(prepare_startup({}, wiring));
  std::vector<std::string> texts;
  for (int i = 0; i < 500 && texts.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    texts = watch.texts();
  }
  EXPECT_EQ(texts, std::vector<std::string>{"P\xC3\x81NICO en el hilo puente: sin red"});
}

using StartupDeathTest = Startup;

TEST_F(StartupDeathTest, FatalFailureLogsStepAndCauseAndExits101) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this data folder
  EXPECT_EXIT(fatal_startup_failure("hilo del puente", "Resource temporarily unavailable"),
              ::testing::ExitedWithCode(101), "");
  std::string log = test::read_file(data_.path() + "/Tarvellon/tarvellon-puente.log");
  EXPECT_TRUE(log.ends_with(
      "Z P\xC3\x81NICO en el hilo main: hilo del puente: Resource temporarily unavailable\n"))
      << log;
}

// A window whose interface server is gone would talk to whatever takes the port next.
TEST_F(StartupDeathTest, AnInterfaceServerThatStopsForGoodEndsTheProcessWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this data folder
  const std::string line =
      "interfaz: el servidor local dejó de escuchar en el puerto 7581; el programa termina, ya "
      "que su ventana hablaría con lo que lo ocupe";
  EXPECT_EXIT(interface_lost_exit(7581), ::testing::ExitedWithCode(101), line);
  std::string log = test::read_file(data_.path() + "/Tarvellon/tarvellon-puente.log");
  EXPECT_TRUE(log.ends_with("Z " + line + "\n")) << log;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(StartupDeathTest, BridgeThreadThatCannotBeCreatedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::ScopedEnv ui("TARVELLON_UI_PORT", std::to_string(free_port()));
  StartupWiring wiring;
  wiring.bridge = [](UiListeners, std::uint16_t) {};
  EXPECT_EXIT(
      {
        // Leave no room for a thread stack: creating the thread fails.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2 << 20);
        setrlimit(RLIMIT_AS, &limit);
        (void)prepare_startup({}, wiring);
      },
      ::testing::ExitedWithCode(101), "");
  std::string log = test::read_file(data_.path() + "/Tarvellon/tarvellon-puente.log");
  EXPECT_TRUE(log.ends_with(
      "Z P\xC3\x81NICO en el hilo main: hilo del puente: Resource temporarily unavailable\n"))
      << log;
}
#endif

TEST_F(StartupDeathTest, UncaughtExceptionInAnyThreadGoesThroughTheHook) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this data folder
  EXPECT_EXIT(
      {
        install_failure_hook();
        std::thread t([] {
          platform::set_current_thread_name("trabajo");
          throw std::runtime_error("se rompi\xC3\xB3");
        });
        t.join();
      },
      ::testing::ExitedWithCode(101), "");
  std::string log = test::read_file(data_.path() + "/Tarvellon/tarvellon-puente.log");
  EXPECT_TRUE(log.ends_with("Z P\xC3\x81NICO en el hilo trabajo: se rompi\xC3\xB3\n")) << log;
}

}  // namespace
}  // namespace tarvellon
