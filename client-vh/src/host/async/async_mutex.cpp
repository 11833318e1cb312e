#include "host/async/async_mutex.hpp"

#include <asio/use_awaitable.hpp>

namespace tarvellon::async {

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}

void AsyncMutex::Guard::reset() {
  if (!core_) return;
  auto core = std::move(core_);
  std::optional<detail::ParkedOp> next;
  {
    std::lock_guard lock(core->mu);
    // The lock passes straight to the oldest waiter, so nobody can overtake it.
    next = core->waiters.take_first();
    if (!next) core->locked = false;
  }
  if (next) std::move(*next).complete({});
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mu);
  if (core_->locked || !core_->waiters.empty()) return Guard();
  core_->locked = true;
  return Guard(core_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Free and nobody waiting: taken without suspending (the relay takes its locks once per
  // transfer, nearly always free, and parking would cost a trip through the executor).
  if (Guard free = try_lock(); free.owns_lock()) co_return free;
  // Otherwise park unless it came free meanwhile; a waiter is only ever woken by a guard handing
  // the lock over (it stays marked locked), so waking means owning.
  co_await detail::async_park(
      core_,
      [](Core& c) {
        if (c.locked) return false;
        c.locked = true;
        return true;
      },
      asio::use_awaitable);
  co_return Guard(core_);
}

}  // namespace tarvellon::async
