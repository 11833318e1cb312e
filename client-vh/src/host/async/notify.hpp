// A notification that wakes every task waiting at that moment and keeps no wake-up for tasks
// that start waiting later.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/async/detail/wait_list.hpp"

namespace tarvellon::async {

class Notify {
  struct Core {
    std::mutex mu;
    std::uint64_t generation = 0;  // one step per notify_waiters()
    detail::WaitList waiters;
  };

 public:
  // A place among the waiters, taken when it is created: a notify_waiters() from then on wakes
  // it, even one given before wait() is awaited. So a caller registers first, then checks its
  // condition, then waits only when the condition still says so.
  class Notified {
   public:
    // Completes once notify_waiters() has been called since this object was created (at once
    // when it already was); completes with operation_aborted when cancelled.
    template <class Token = asio::use_awaitable_t<>>
    auto wait(Token&& token = {}) {
      std::uint64_t gen = generation_;
      return detail::async_park(
          core_, [gen](Core& c) { return c.generation != gen; }, std::forward<Token>(token));
    }
    // Whether a notification arrived since registration.
    [[nodiscard]] bool notified() const;

   private:
    friend class Notify;
    Notified(std::shared_ptr<Core> core, std::uint64_t generation)
        : core_(std::move(core)), generation_(generation) {}
    std::shared_ptr<Core> core_;
    std::uint64_t generation_;
  };

  Notify();

  // Registers a waiter now; see Notified.
  [[nodiscard]] Notified notified();
  // Shorthand for notified().wait(): for callers with no condition to check in between.
  asio::awaitable<void> wait();

  // Wakes every waiter registered so far; keeps nothing for later ones. Never blocks on waiters.
  void notify_waiters();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarvellon::async
