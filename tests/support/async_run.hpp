// Helpers for tests of asynchronous code: run a coroutine to its end on a fresh io_context with
// a time limit, and sleep inside a coroutine.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace tarvellon::test {

// Runs the coroutine made by `make` on a fresh io_context driven by `threads` threads. Returns
// true when it completed within `limit`; rethrows an exception that escaped it.
// The context is destroyed on return: a thread of the test that wakes the coroutine (a send, a
// drop, a notify posts to the context) must be joined inside the coroutine, since the post may
// still be running after the woken coroutine has finished.
inline bool run_async(const std::function<asio::awaitable<void>()>& make, std::size_t threads = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context ctx;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  asio::co_spawn(ctx, make(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    ctx.stop();
  });
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run_for(limit); });
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return done;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tarvellon::test
