#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/log.hpp"
#include "host/runtime.hpp"
#include "platform/thread.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose name is exactly "puente-io".
int count_runtime_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm = test::read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (comm == "puente-io\n") ++n;
  }
  closedir(dir);
  return n;
}

// The recent log lines after the last one holding `marker` (earlier tests' lines stay there).
std::vector<std::string> after_last_marker(const std::string& marker) {
  auto lines = recent_log();
  auto it = std::find_if(lines.rbegin(), lines.rend(),
                         [&](const std::string& l) { return l.find(marker) != std::string::npos; });
  if (it == lines.rend()) return {};
  return std::vector<std::string>(it.base(), lines.end());
}

bool log_has_line_ending_with(const std::string& text) {
  auto lines = recent_log();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.size() >= text.size() &&
           line.compare(line.size() - text.size(), text.size(), text) == 0;
  });
}

// Runs `op` on the runtime and waits for its result on this thread.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> op) {
  return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

TEST(Runtime, StartsExactlyTwoNamedWorkersWhateverTheProcessorCount) {
  int before = count_runtime_threads();
  Runtime rt;
  // Workers name themselves as they start.
  for (int i = 0; i < 500 && count_runtime_threads() != before + 2; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count_runtime_threads(), before + 2);

  // Tasks run on those workers, and only there.
  std::set<std::thread::id> seen;
  std::mutex mu;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 64; ++i) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          EXPECT_EQ(platform::current_thread_name(), "puente-io");
          co_await test::sleep_for(1ms);
          std::lock_guard lock(mu);
          seen.insert(std::this_thread::get_id());
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, ExceptionEscapingATaskIsLoggedOnItsWorkerAndTheWorkerSurvives) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  Runtime rt;
  app_log("prueba: fallos");     // count only what comes after the last such marker
  for (int i = 0; i < 3; ++i) {  // more failures than workers
    spawn(rt.executor(), []() -> asio::awaitable<void> {
      co_await test::sleep_for(1ms);
      throw std::runtime_error("rueda rota");
    }());
  }
  auto count_panics = [] {
    auto lines = after_last_marker("prueba: fallos");
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("PÁNICO en el hilo puente-io: rueda rota") != std::string::npos;
    });
  };
  for (int i = 0; i < 2000 && count_panics() < 3; ++i) std::this_thread::sleep_for(1ms);
  // Both workers are still there and still run tasks.
  auto result = run_on(rt, []() -> asio::awaitable<std::string> {
    co_await test::sleep_for(1ms);
    co_return platform::current_thread_name();
  }());
  EXPECT_EQ(result, "puente-io");
  auto panics = count_panics();
  EXPECT_EQ(panics, 3);
}

TEST(Runtime, CancelledTaskIsNotReportedAsAFailure) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  Runtime rt;
  app_log("prueba: cancelación");
  asio::cancellation_signal cancel;
  std::promise<void> started;
  std::promise<void> ended;
  // Task and cancel share a strand: the cancel runs only once the step that began the wait is
  // over, so it always finds the wait to cancel, however loaded the machine.
  const asio::any_io_executor strand = asio::make_strand(rt.executor());
  spawn(
      strand,
      [](std::promise<void>& began) -> asio::awaitable<void> {
        began.set_value();
        co_await test::sleep_for(std::chrono::hours(1));
      }(started),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        EXPECT_TRUE(e);
        ended.set_value();
      }));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  for (const auto& line : after_last_marker("prueba: cancelación"))
    EXPECT_EQ(line.find("PÁNICO"), std::string::npos) << line;
}

TEST(Runtime, BlockingJobsRunOnNamedPoolThreadsWithoutHoldingAWorker) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  Runtime rt;
  // Three jobs that wait for a gate only a runtime task can open: with two workers this
  // finishes only when waiting jobs leave the workers free.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<std::future<std::string>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(asio::co_spawn(
        rt.executor(),
        // Coroutine parameters, not captures: the lambda object is gone once it is called.
        [](std::shared_future<void> gate_open) -> asio::awaitable<std::string> {
          auto worker = std::this_thread::get_id();
          auto job = [gate_open, worker] {
            EXPECT_NE(std::this_thread::get_id(), worker);
            if (gate_open.wait_for(5s) != std::future_status::ready) return std::string("cerrada");
            return platform::current_thread_name();
          };
          std::string name = co_await run_blocking(std::move(job));
          co_return name;
        }(opened),
        asio::use_future));
  }
  asio::co_spawn(
      rt.executor(),
      [&gate]() -> asio::awaitable<void> {
        co_await test::sleep_for(10ms);
        gate.set_value();
      },
      asio::detached);
  for (auto& j : jobs) EXPECT_EQ(j.get(), "puente-io");

  // A failing job is logged on its pool thread and rethrown in the awaiting task.
  auto rethrown = run_on(rt, []() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disco lleno"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(rethrown, "disco lleno");
  EXPECT_TRUE(log_has_line_ending_with("PÁNICO en el hilo puente-io: disco lleno"));
}

// The calling thread's name and its nice value.
struct ThreadLook {
  std::string name;
  int nice = 0;
  bool operator==(const ThreadLook&) const = default;
};
ThreadLook this_thread_look() {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  return {platform::current_thread_name(), getpriority(PRIO_PROCESS, tid)};
}
void PrintTo(const ThreadLook& look, std::ostream* os) {
  *os << look.name << " (nice " << look.nice << ")";
}

// How the thread running the awaiting task looks, and how the blocking job's thread looks.
asio::awaitable<std::pair<ThreadLook, ThreadLook>> task_and_job_looks() {
  ThreadLook task = this_thread_look();
  auto job = [] { return this_thread_look(); };
  ThreadLook in_job = co_await run_blocking(std::move(job));
  co_return std::pair{task, in_job};
}

TEST(SideThread, BlockingJobsTakeItsNameAndPriorityNotTheRuntimes) {
  Runtime rt;
  SideThread side("interfaz");
  auto [side_task, side_job] =
      asio::co_spawn(side.executor(), task_and_job_looks(), asio::use_future).get();
  auto [rt_task, rt_job] = run_on(rt, task_and_job_looks());
  EXPECT_EQ(side_task.name, "interfaz");
  EXPECT_EQ(side_job, side_task);
  EXPECT_EQ(rt_task.name, "puente-io");
  EXPECT_EQ(rt_job, rt_task);
}

TEST(Runtime, AWorkerHeldByALongHandlerDoesNotHoldUpWorkFromOutside) {
  test::TempDir dir;
  test::ScopedEnv env("LOCALAPPDATA", dir.path());
  Runtime rt;
  // One worker is held until a second handler, posted from this thread while the first is still
  // running, opens the gate: that needs the other worker to wake up for it.
  std::promise<void> holding;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<bool> held_result;
  asio::post(rt.executor(), [&holding, opened, &held_result] {
    holding.set_value();
    held_result.set_value(opened.wait_for(5s) == std::future_status::ready);
  });
  holding.get_future().wait();
  asio::post(rt.executor(), [&gate] { gate.set_value(); });
  EXPECT_TRUE(held_result.get_future().get());
}

TEST(BlockingPool, StaysWithinItsLimitAndRetiresIdleThreads) {
  asio::io_context ctx;
  auto& pool = asio::make_service<BlockingPool>(ctx, 2, std::chrono::milliseconds(50));
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([opened, &ran] {
      opened.wait();
      ++ran;
    });
  }
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.set_value();
  for (int i = 0; i < 2000 && !(ran.load() == 5 && pool.thread_count() == 0); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.thread_count(), 0u);  // idle beyond the keep-alive: gone
  // And a new job starts a thread again.
  std::promise<std::string> name;
  pool.submit([&name] { name.set_value(platform::current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "puente-io");
}

TEST(BlockOn, RunsTheOperationOnTheCallingThread) {
  auto caller = std::this_thread::get_id();
  auto got = block_on([](std::thread::id expected) -> asio::awaitable<int> {
    co_await test::sleep_for(1ms);
    EXPECT_EQ(std::this_thread::get_id(), expected);
    co_return 7;
  }(caller));
  EXPECT_EQ(got, 7);
  EXPECT_THROW(block_on([]() -> asio::awaitable<void> {
                 co_await test::sleep_for(1ms);
                 throw std::runtime_error("x");
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace tarvellon
