// The asynchronous runtime of the "puente" thread: one io_context run by exactly two worker
// threads, a pool of threads for blocking jobs, and the helpers that start tasks on them. Every
// thread the runtime starts is named "puente-io" and raised to the highest priority it may get;
// a side thread's blocking jobs run on threads that carry its name and its normal priority.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/panic.hpp"

namespace tarvellon {

inline constexpr const char* RUNTIME_THREAD_NAME = "puente-io";
inline constexpr std::size_t RUNTIME_WORKER_THREADS = 2;
inline constexpr std::size_t MAX_BLOCKING_THREADS = 512;
// How long an idle blocking-pool thread waits for another job before it ends.
inline constexpr std::chrono::milliseconds BLOCKING_KEEP_ALIVE{10'000};

// Names the calling thread "puente-io" and raises its priority (refusal ignored).
void runtime_thread_start();

// Threads for jobs that block, attached to an execution context as a service so that any task
// running there reaches it. Threads are started on demand up to a limit, reused while idle and
// end after BLOCKING_KEEP_ALIVE without work; jobs beyond the limit wait in a queue. Each thread
// names itself `thread_name` and, with `raise_priority`, raises its priority as the runtime's
// workers do; a pool made on first use is the runtime's ("puente-io", raised).
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx)
      : BlockingPool(ctx, MAX_BLOCKING_THREADS, BLOCKING_KEEP_ALIVE) {}
  BlockingPool(asio::execution_context& ctx, std::size_t max_threads,
               std::chrono::milliseconds keep_alive, std::string thread_name = RUNTIME_THREAD_NAME,
               bool raise_priority = true);
  ~BlockingPool() override;

  // Queues `job` for a pool thread. An exception escaping `job` is reported through panic_hook
  // on that thread; the thread lives on.
  void submit(std::function<void()> job);

  // Threads alive now (busy or idle).
  [[nodiscard]] std::size_t thread_count() const;

 private:
  void shutdown() override;
  void thread_main();
  void reap_finished(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::string thread_name_;
  const bool raise_priority_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs `fn` on the blocking pool of the calling task's execution context and resumes the task
// with its result; the task's thread is free meanwhile. An exception from `fn` is reported by
// panic_hook on the pool thread and then rethrown in the awaiting task.
// Build the callable in a named variable first: GCC 12 destroys a capturing lambda (or any
// aggregate temporary) written inside a co_await expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Box = std::conditional_t<std::is_void_v<R>, int, std::optional<R>>;
  auto ex = co_await asio::this_coro::executor;
  BlockingPool& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));

  auto initiate = [&pool, &fn](auto handler) {
    using Handler = decltype(handler);
    struct State {
      Handler handler;
      decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                            asio::execution::outstanding_work.tracked)) work;
      F fn;
    };
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    auto state = std::make_shared<State>(State{std::move(handler), std::move(work), std::move(fn)});
    pool.submit([state] {
      std::exception_ptr failure;
      Box box{};
      try {
        if constexpr (std::is_void_v<R>) {
          state->fn();
        } else {
          box.emplace(state->fn());
        }
      } catch (...) {
        failure = std::current_exception();
        panic_hook(describe_exception(failure));
      }
      auto post_ex = state->work;
      asio::post(post_ex, [state, failure, b = std::move(box)]() mutable {
        std::move(state->handler)(failure, std::move(b));
      });
    });
  };
  Box result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
          initiate, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Whether `failure` is the operation_aborted error a cancelled wait throws.
bool is_operation_aborted(const std::exception_ptr& failure);

// The body of every spawned task: an exception escaping `task` is reported through panic_hook on
// the thread where it escaped (unless the task was cancelled and is unwinding from that), then
// passed on to whoever awaits the task.
template <class T>
asio::awaitable<T> report_failures(asio::awaitable<T> task) {
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancel_state.cancelled() == asio::cancellation_type::none || !is_operation_aborted(failure))
    panic_hook(describe_exception(failure));
  std::rethrow_exception(failure);
}

// Starts `task` on `ex` and forgets it; an escaping exception is logged through panic_hook and
// ends only this task.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Starts `task` on `ex` with a completion token, as co_spawn does (the completion receives the
// escaping exception, already logged, and the task's result).
template <class T, class Token>
auto spawn(const asio::any_io_executor& ex, asio::awaitable<T> task, Token&& token) {
  return asio::co_spawn(ex, report_failures(std::move(task)), std::forward<Token>(token));
}

// Exactly two worker threads running one io_context, plus its blocking pool. Building it fails
// (throws std::system_error) only when a thread cannot be started.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the context and joins the workers; the context itself lives on until destruction, so
  // work still posted to it from elsewhere is queued there, never run. Calling it again does
  // nothing.
  void stop();

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

// One io_context run by one thread of its own, named `name` and left at the normal priority, for
// work that must never wait in line with the relay: the interface server answers the page there,
// so that a request's file reads and writes, the page's assembly and the event stream's writes
// never hold up a relayed report on the runtime's workers. Its blocking jobs (run_blocking) run
// on a pool of its own whose threads take the same name and priority. Building it fails (throws
// std::system_error) only when the thread cannot be started.
class SideThread {
 public:
  explicit SideThread(std::string name);
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Stops the context and joins the thread, as Runtime::stop does.
  void stop();

  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::thread thread_;
};

// Runs `op` on the calling thread until it completes and returns its result (rethrowing its
// exception). Tasks it spawns elsewhere run where they were spawned.
template <class T>
T block_on(asio::awaitable<T> op) {
  asio::io_context local(1);
  auto guard = asio::make_work_guard(local);
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<T>, int, std::optional<T>> out{};
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(local, std::move(op), [&](std::exception_ptr e) {
      failure = e;
      guard.reset();
    });
  } else {
    asio::co_spawn(local, std::move(op), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
      guard.reset();
    });
  }
  local.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace tarvellon
