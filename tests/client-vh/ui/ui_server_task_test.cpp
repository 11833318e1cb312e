// The listener: its announcement on standard output and its end when the port is taken.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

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
  EXPECT_NE(out.find("interfaz en http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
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
  EXPECT_TRUE(recent_log().back().ends_with("interfaz: el servidor local terminó: Address already in use"))
      << recent_log().back();
  // The task let go of its copy of the shared state.
  EXPECT_EQ(state.last_status.use_count(), 1);
}

}  // namespace
}  // namespace tarvellon
