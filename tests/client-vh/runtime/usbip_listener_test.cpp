#include "runtime/usbip_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/log.hpp"
#include "host/shared_state.hpp"
#include "platform/process.hpp"
#include "support/async_run.hpp"
#include "support/bound_sockets.hpp"
#include "support/other_account.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

protocol::ExportedDevice test_device() {
  protocol::ExportedDevice d;
  d.path = "/sys/devices/pci0000:00/0000:00:01.2/usb1/1-1";
  d.busid = "1-1";
  d.busnum = 1;
  d.devnum = 2;
  d.speed = 2;
  d.idVendor = 0x045e;
  d.idProduct = 0x0b12;
  d.bcdDevice = 0x0508;
  d.bDeviceClass = 0xff;
  d.bDeviceSubClass = 0x47;
  d.bDeviceProtocol = 0xd0;
  d.bConfigurationValue = 1;
  d.bNumConfigurations = 1;
  d.bNumInterfaces = 3;
  return d;
}

Bytes op_header(std::uint16_t version, std::uint16_t code) {
  return {static_cast<std::uint8_t>(version >> 8),
          static_cast<std::uint8_t>(version),
          static_cast<std::uint8_t>(code >> 8),
          static_cast<std::uint8_t>(code),
          0,
          0,
          0,
          0};
}

// An import request whose 32-byte busid field starts with `field`, zero-padded.
Bytes import_request(const std::string& field) {
  Bytes b = op_header(0x0111, 0x8003);
  Bytes f(32, 0);
  std::copy(field.begin(), field.end(), f.begin());
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

asio::awaitable<tcp::socket> connect_to(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return s;
}

// Sends `request` (then closes the sending side), reads until the server closes.
asio::awaitable<Bytes> exchange(std::uint16_t port, Bytes request) {
  tcp::socket s = co_await connect_to(port);
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  s.shutdown(tcp::socket::shutdown_send);
  Bytes got;
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_result);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) break;
  }
  co_return got;
}

class Listener : public ::testing::Test {
 protected:
  test::TempDir data;
  test::ScopedEnv env{"LOCALAPPDATA", data.path()};
  protocol::ExportedDevice device = test_device();
};

// Connections that do not import come and go; the listener keeps serving until the import.
TEST_F(Listener, ServesListsRefusalsAndBadRequestsThenHandsOverTheImport) {
  Bytes devlist = *protocol::encode_devlist_reply(clone_device_entry(device));
  Bytes refusal(protocol::IMPORT_REFUSAL.begin(), protocol::IMPORT_REFUSAL.end());
  Bytes accepted_1_1 = import_request(std::string("1-1\0zz", 6));
  Bytes cut_import = import_request("1-1");
  cut_import.resize(20);
  struct Conn {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  std::vector<Conn> conns = {
      {"list", {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, devlist},
      {"other busid", import_request("1-2"), refusal},
      {"1-1 followed by more characters", import_request("1-1x"), refusal},
      {"unknown code", op_header(0x0111, 0x8002), {}},
      {"old version", op_header(0x0106, 0x8005), {}},
      {"five bytes", {0x01, 0x11, 0x80, 0x05, 0x00}, {}},
      {"busid field cut short", cut_import, {}},
      {"list again", op_header(0x0111, 0x8005), devlist},
  };
  ASSERT_EQ(devlist.size(), 8u + 4u + 312u + 4u * device.bNumInterfaces);
  EXPECT_EQ(Bytes(devlist.begin(), devlist.begin() + 12),
            (Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1}));

  ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bound = bind_usbip_listener(ex, 0);
    EXPECT_TRUE(bound.ok());
    if (!bound) co_return;
    tcp::acceptor& listener = *bound;
    std::uint16_t port = listener.local_endpoint().port();
    EXPECT_EQ(recent_log().back().substr(14), "USB/IP en 127.0.0.1:" + std::to_string(port));

    auto driver = [&]() -> asio::awaitable<tcp::socket> {
      for (const auto& c : conns) {
        Bytes got = co_await exchange(port, c.request);
        EXPECT_EQ(got, c.reply) << c.what;
      }
      tcp::socket s = co_await connect_to(port);
      co_await asio::async_write(s, asio::buffer(accepted_1_1), asio::use_awaitable);
      Bytes reply(protocol::IMPORT_REPLY_SIZE);
      co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
      auto want = *protocol::encode_import_reply(device);
      EXPECT_EQ(reply, Bytes(want.begin(), want.end()));
      co_return s;
    };
    auto [outcome, client] =
        co_await (wait_for_import(listener, device, RECONNECT_SEQ.load()) && driver());
    EXPECT_TRUE(outcome.ok());
    if (!outcome) co_return;
    EXPECT_EQ(outcome->index(), 0u);
    if (outcome->index() != 0) co_return;

    // The handed-over socket is the driver's connection, ready for USB/IP commands.
    tcp::socket& imported = std::get<0>(*outcome);
    tcp::no_delay nodelay;
    imported.get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
    std::array<std::uint8_t, 4> cmd = {0, 0, 0, 1};
    co_await asio::async_write(client, asio::buffer(cmd), asio::use_awaitable);
    std::array<std::uint8_t, 4> seen{};
    co_await asio::async_read(imported, asio::buffer(seen), asio::use_awaitable);
    EXPECT_EQ(seen, cmd);
  }));
}

// Imports 1-1 on a new connection and checks the reply; the socket stays open.
asio::awaitable<tcp::socket> import_1_1(std::uint16_t port,
                                        const protocol::ExportedDevice& device) {
  tcp::socket s = co_await connect_to(port);
  Bytes request = import_request("1-1");
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  Bytes reply(protocol::IMPORT_REPLY_SIZE);
  co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
  auto want = *protocol::encode_import_reply(device);
  EXPECT_EQ(reply, Bytes(want.begin(), want.end()));
  co_return s;
}

// A connection that never completes its request is closed after the deadline, so a driver
// connecting behind it still imports (before, the wait stayed on the stalled one for good).
TEST_F(Listener, AStalledConnectionDoesNotHoldBackTheImport) {
  const Bytes import_head = op_header(0x0111, 0x8003);
  struct Case {
    const char* what;
    Bytes sent;  // what the stalled client sends before it goes quiet
  } cases[] = {
      {"nothing at all", {}},
      {"part of a header", {0x01, 0x11, 0x80}},
      {"an import header without its busid", import_head},
  };
  constexpr auto deadline = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      auto bound = bind_usbip_listener(co_await asio::this_coro::executor, 0);
      EXPECT_TRUE(bound.ok());
      if (!bound) co_return;
      const std::uint16_t port = bound->local_endpoint().port();
      tcp::socket stalled = co_await connect_to(port);
      if (!c.sent.empty())
        co_await asio::async_write(stalled, asio::buffer(c.sent), asio::use_awaitable);

      auto driver = [&]() -> asio::awaitable<tcp::socket> {
        co_await test::sleep_for(20ms);  // behind the stalled one in the backlog
        co_return co_await import_1_1(port, device);
      };
      const auto started = std::chrono::steady_clock::now();
      auto [outcome, client] =
          co_await (wait_for_import(*bound, device, RECONNECT_SEQ.load(), deadline) && driver());
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(outcome.ok() && outcome->index() == 0);
      // The stalled connection was served first and given its whole deadline.
      EXPECT_GE(took, deadline);

      // The stalled client got nothing and found its connection closed.
      std::array<std::uint8_t, 8> buf{};
      auto [ec, n] = co_await stalled.async_read_some(asio::buffer(buf), as_result);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(ec, asio::error::eof);
    }));
  }
}

// A client whose list or refusal cannot be written costs only its connection; an import reply
// that cannot be written still ends the wait with the write's error.
TEST_F(Listener, AReplyThatCannotBeWrittenEndsOnlyAListOrRefusal) {
  struct Case {
    const char* what;
    Bytes request;
    bool fails;
  } cases[] = {
      {"list", op_header(0x0111, 0x8005), false},
      {"other busid", import_request("1-2"), false},
      {"import of 1-1", import_request("1-1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket client = co_await connect_to(acceptor.local_endpoint().port());
      tcp::socket conn = co_await acceptor.async_accept(asio::use_awaitable);
      co_await asio::async_write(client, asio::buffer(c.request), asio::use_awaitable);
      // The writing side is gone before the reply: every write fails (EPIPE).
      conn.shutdown(tcp::socket::shutdown_send);
      Result<RequestOutcome> served = co_await serve_usbip_request(conn, device);
      EXPECT_EQ(!served.ok(), c.fails);
      if (served) {
        EXPECT_EQ(*served, RequestOutcome::dropped);
      }
    }));
  }
}

// Listing clients that reset their connection in a loop never end the wait; the driver imports
// after them.
TEST_F(Listener, ListingClientsThatResetDoNotEndTheWait) {
  ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    auto bound = bind_usbip_listener(co_await asio::this_coro::executor, 0);
    EXPECT_TRUE(bound.ok());
    if (!bound) co_return;
    const std::uint16_t port = bound->local_endpoint().port();
    auto clients = [&]() -> asio::awaitable<tcp::socket> {
      const Bytes list = op_header(0x0111, 0x8005);
      for (int i = 0; i < 40; ++i) {
        tcp::socket s = co_await connect_to(port);
        co_await asio::async_write(s, asio::buffer(list), asio::use_awaitable);
        if (i % 2 == 1) co_await test::sleep_for(1ms);  // some reset after the reply is sent
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();  // RST: the reply, if still unwritten, meets a reset connection
      }
      co_return co_await import_1_1(port, device);
    };
    auto [outcome, client] =
        co_await (wait_for_import(*bound, device, RECONNECT_SEQ.load()) && clients());
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().text());
    if (outcome) {
      EXPECT_EQ(outcome->index(), 0u);
    }
  }));
}

// Connects `fd` (a TCP socket of this process) to 127.0.0.1:`port`, sends `request` and reads
// until `count` bytes came, the server closed or `limit` passed.
Bytes blocking_exchange(int fd, std::uint16_t port, const Bytes& request, std::size_t count,
                        std::chrono::milliseconds limit) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - got.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

Bytes blocking_exchange(std::uint16_t port, const Bytes& request, std::size_t count,
                        std::chrono::milliseconds limit) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return blocking_exchange(fd.get(), port, request, count, limit);
}

// This process acts as `uid` (its effective user id only) while in scope.
class ActingAs {
 public:
  explicit ActingAs(uid_t uid) : ok_(::seteuid(uid) == 0) {}
  ~ActingAs() {
    if (ok_) (void)::seteuid(0);
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Other accounts' connections are closed unread, and idle ones queued ahead of the driver cost it
// no wait; root's are taken, since a kernel driver attaches as root.
TEST_F(Listener, OnlyTheUsersAndRootsConnectionsAreServed) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  const Bytes list = op_header(0x0111, 0x8005);
  const Bytes devlist = *protocol::encode_devlist_reply(clone_device_entry(device));
  asio::io_context ctx;
  auto bound = bind_usbip_listener(ctx.get_executor(), 0);
  ASSERT_TRUE(bound.ok());
  const std::uint16_t port = bound->local_endpoint().port();
  // Served one at a time, a single idle connection ahead of the driver would hold it for longer
  // than this whole test may take.
  constexpr auto request_deadline = 120s;
  std::optional<Result<ImportOutcome>> outcome;
  std::future<void> waited = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        outcome.emplace(
            co_await wait_for_import(*bound, device, RECONNECT_SEQ.load(), request_deadline));
      },
      asio::use_future);
  std::jthread runner([&ctx] { ctx.run(); });
  struct StopFirst {
    asio::io_context& ctx;
    ~StopFirst() { ctx.stop(); }
  } stop_before_join{ctx};

  test::OtherAccountClients idle(test::OtherAccountClients::Plan::idle(port, 20));
  const auto held = idle.outcome();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->connected, 20u);
  EXPECT_EQ(blocking_exchange(port, list, devlist.size(), 10s), devlist) << "the user's list";

  test::OtherAccountClients lister(
      test::OtherAccountClients::Plan::asking(port, 2, std::string(list.begin(), list.end())));
  const auto listed = lister.outcome();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->connected, 2u);
  EXPECT_EQ(listed->reply_bytes, 0u);
  EXPECT_EQ(listed->closed, 2u);

  {
    // The socket is root's (made before the switch); the listener's process now runs as
    // another user, whose own rule alone would refuse it.
    platform::UniqueFd roots(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ActingAs as_other(test::OTHER_ACCOUNT);
    ASSERT_TRUE(as_other.ok());
    EXPECT_EQ(blocking_exchange(roots.get(), port, list, devlist.size(), 10s), devlist)
        << "root's list";
  }

  platform::UniqueFd driver(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto want_import = *protocol::encode_import_reply(device);
  EXPECT_EQ(blocking_exchange(driver.get(), port, import_request("1-1"), want_import.size(), 10s),
            Bytes(want_import.begin(), want_import.end()));
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok() && (*outcome)->index() == 0);
}

TEST_F(Listener, ReconnectRequestEndsTheWait) {
  ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    auto bound = bind_usbip_listener(co_await asio::this_coro::executor, 0);
    EXPECT_TRUE(bound.ok());
    if (!bound) co_return;
    std::uint32_t seq = RECONNECT_SEQ.load();

    // Already moved: at once.
    auto moved = co_await wait_for_import(*bound, device, seq - 1);
    EXPECT_TRUE(moved.ok() && moved->index() == 1);

    // Moved while waiting with no connection open.
    auto request = []() -> asio::awaitable<void> {
      co_await test::sleep_for(20ms);
      RECONNECT_SEQ.fetch_add(1);
      RECONNECT_NOTIFY.notify_waiters();
      co_await test::sleep_for(5s);
    };
    auto r = co_await (wait_for_import(*bound, device, seq) || request());
    EXPECT_EQ(r.index(), 0u);
    if (r.index() != 0) co_return;
    auto& outcome = std::get<0>(r);
    EXPECT_TRUE(outcome.ok() && outcome->index() == 1);
  }));
}

TEST_F(Listener, BindingATakenPortFailsWithTheSystemText) {
  asio::io_context ctx;
  auto first = bind_usbip_listener(ctx.get_executor(), 0);
  ASSERT_TRUE(first.ok());
  auto second = bind_usbip_listener(ctx.get_executor(), first->local_endpoint().port());
  ASSERT_FALSE(second.ok());
  // Even this user's own program is named: the user may not know it runs.
  EXPECT_EQ(second.error().text(),
            std::make_error_code(std::errc::address_in_use).message() + " (el puerto " +
                std::to_string(first->local_endpoint().port()) + " lo tiene la cuenta uid " +
                std::to_string(::geteuid()) + ")");
}

// The retry line is made of this text: it says the port is another program's, and whose where that
// can be told: a socket
// bound without listening is named only where the kernel lists such sockets.
TEST_F(Listener, BindingAPortHeldByAnotherProgramNamesItsAccount) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  const bool bound_listed = test::kernel_lists_bound_sockets();
  struct Case {
    const char* what;
    test::OtherAccountClients::Plan plan;
    std::string holder;
  } cases[] = {
      {"listening", test::OtherAccountClients::Plan::listening(0), "lo tiene la cuenta uid 65534"},
      {"bound only", test::OtherAccountClients::Plan::bound(0),
       bound_listed ? "lo tiene la cuenta uid 65534, sin escuchar en él"
                    : "lo tiene otro programa"},
  };
  for (const auto& c : cases) {
    test::OtherAccountClients holder(c.plan);
    const auto held = holder.outcome();
    ASSERT_TRUE(held.has_value()) << c.what;
    asio::io_context ctx;
    auto bound = bind_usbip_listener(ctx.get_executor(), held->port);
    ASSERT_FALSE(bound.ok()) << c.what;
    EXPECT_EQ(bound.error().text(), std::make_error_code(std::errc::address_in_use).message() +
                                        " (el puerto " + std::to_string(held->port) + " " +
                                        c.holder + ")")
        << c.what;
  }
}

TEST(UsbipListenerTexts, UnknownOperation) {
  struct Case {
    std::uint16_t code;
    const char* want;
  } cases[] = {{0x8002, "código 0x8002"}, {0x0000, "código 0x0000"}, {0xABCD, "código 0xabcd"}};
  for (const auto& c : cases) EXPECT_EQ(unknown_op_error(c.code), c.want);
}

}  // namespace
}  // namespace tarvellon
