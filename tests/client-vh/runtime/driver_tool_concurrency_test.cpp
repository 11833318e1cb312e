// The attached hub port crosses tasks on different worker threads: attach_task exchanges it in
// while the session may be taking it out. Whatever the interleaving, it is detached at most
// once, and a port nobody took stays in the cell.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/driver_tool.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

namespace fs = std::filesystem;

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (auto l : tool_lines(text)) n += (l == line);
  return n;
}

TEST(AttachedPortRace, APortIsDetachedAtMostOnceAndNeverLost) {
  test::TempDir dir;
  test::TempDir data;
  test::ScopedEnv data_env("LOCALAPPDATA", data.path());
  test::ScopedEnv path_env("PATH", dir.path() + ":/usr/bin:/bin");
  std::string tool = dir.file("usbip");
  std::ofstream(tool) << "#!/bin/sh\n"
                         "d=\"$(dirname \"$0\")\"\n"
                         "echo \"$*\" >> \"$d/calls.log\"\n"
                         "case \"$1\" in port) ;; detach) echo suelto;; *) echo 7;; esac\n";
  fs::permissions(tool, fs::perms(0755));
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);

  for (int round = 0; round < 12; ++round) {
    fs::remove(dir.file("calls.log"));
    AttachedPort cell = make_attached_port();
    std::atomic<bool> attached{false};
    asio::io_context ctx;
    auto ex = ctx.get_executor();
    asio::co_spawn(ex, attach_task(state, cell, 0, 3240), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      attached = true;
    });
    // The session side, releasing at short intervals from another worker until the attach ends.
    auto session = [&]() -> asio::awaitable<void> {
      auto delay = std::chrono::microseconds(50 * round);
      while (!attached.load()) {
        release_attached_port(ex, cell, state);
        asio::steady_timer t(ex, delay);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    asio::co_spawn(ex, session(), asio::detached);
    // No work guard: the threads return once every task, spawned detaches included, is done.
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ctx.run(); });
    for (auto& w : workers) w.join();

    std::string calls = test::read_file(dir.file("calls.log"));
    std::size_t detaches = count_lines(calls, "detach -p 7");
    std::uint32_t left = cell->load();
    EXPECT_EQ(detaches + (left == 7 ? 1u : 0u), 1u) << "round " << round << "\n" << calls;
    EXPECT_TRUE(left == 0 || left == 7) << left;
  }
}

}  // namespace
}  // namespace tarvellon
