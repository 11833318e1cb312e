#include "host/runtime.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <system_error>
#include <utility>

#include "platform/thread.hpp"

namespace tarvellon {

void runtime_thread_start() {
  platform::set_current_thread_name(RUNTIME_THREAD_NAME);
  platform::raise_thread_priority();
}

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t max_threads,
                           std::chrono::milliseconds keep_alive, std::string thread_name,
                           bool raise_priority)
    : asio::execution_context::service(ctx),
      max_threads_(max_threads),
      keep_alive_(keep_alive),
      thread_name_(std::move(thread_name)),
      raise_priority_(raise_priority) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  reap_finished(lock);
  jobs_.push_back(std::move(job));
  // Each idle thread takes one queued job; a new thread starts only for jobs beyond those.
  if (jobs_.size() > idle_ && alive_ < max_threads_ && !stopping_) {
    threads_.emplace_back([this] { thread_main(); });
    ++alive_;
  }
  // Otherwise the job waits for the first thread that finishes its current one.
  wake_.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return alive_;
}

// Joins threads that have announced their end. Called with the lock held; the joined threads no
// longer need it.
void BlockingPool::reap_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (auto done_id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [done_id](const std::thread& t) { return t.get_id() == done_id; });
    if (it != threads_.end()) {
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void BlockingPool::thread_main() {
  platform::set_current_thread_name(thread_name_);
  if (raise_priority_) platform::raise_thread_priority();
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      bool got_work =
          wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!got_work) break;
    }
    if (jobs_.empty()) break;  // stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      panic_hook(describe_exception(std::current_exception()));
    }
    job = nullptr;
    lock.lock();
  }
  --alive_;
  finished_.push_back(std::this_thread::get_id());
}

void BlockingPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(threads_);
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& t : all) t.join();
  std::lock_guard lock(mu_);
  jobs_.clear();
}

bool is_operation_aborted(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // The failure was logged inside the task; nothing else to do with it.
  asio::co_spawn(ex, report_failures(std::move(task)), [](const std::exception_ptr&) {});
}

namespace {
// Runs `ctx` until it is stopped.
void run_context(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      // A handler outside any task threw; the worker stays in service.
      panic_hook(describe_exception(std::current_exception()));
    }
  }
}

void worker_main(asio::io_context& ctx) {
  runtime_thread_start();
  run_context(ctx);
}
}  // namespace

// The context is told to expect one thread although two run it: a worker then carries on with the
// handlers it queued itself instead of waking the other worker for each one. The relay is a chain
// of short handlers, and waking the other worker for every link in the chain cost more than the
// relaying itself. Work posted from outside (the blocking pool, other threads) still wakes an idle
// worker. The price: while a worker runs a handler, the sockets and timers wait for it rather than
// for the other worker, so nothing slow may run on a worker (blocking work goes to the pool).
Runtime::Runtime() : ctx_(1), keep_running_(asio::make_work_guard(ctx_)) {
  asio::make_service<BlockingPool>(ctx_, MAX_BLOCKING_THREADS, BLOCKING_KEEP_ALIVE);
  try {
    for (std::size_t i = 0; i < RUNTIME_WORKER_THREADS; ++i)
      workers_.emplace_back([this] { worker_main(ctx_); });
  } catch (...) {
    keep_running_.reset();
    ctx_.stop();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  keep_running_.reset();
  ctx_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

SideThread::SideThread(std::string name) : ctx_(1), keep_running_(asio::make_work_guard(ctx_)) {
  // Blocking jobs of the interface must neither pass for the runtime's threads nor take the
  // relay's raised priority.
  asio::make_service<BlockingPool>(ctx_, MAX_BLOCKING_THREADS, BLOCKING_KEEP_ALIVE, name, false);
  thread_ = std::thread([this, name = std::move(name)] {
    platform::set_current_thread_name(name);
    run_context(ctx_);
  });
}

SideThread::~SideThread() {
  stop();
}

void SideThread::stop() {
  keep_running_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarvellon
