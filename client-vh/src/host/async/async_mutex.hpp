// A mutual-exclusion lock for tasks: waiting for it suspends the task instead of blocking the
// thread. Waiters get the lock in the order they asked for it.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "host/async/detail/wait_list.hpp"

namespace tarvellon::async {

class AsyncMutex {
  struct Core {
    std::mutex mu;
    bool locked = false;
    detail::WaitList waiters;
  };

 public:
  // Holds the lock until destroyed (or reset()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { reset(); }

    void reset();
    [[nodiscard]] bool owns_lock() const { return core_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex();

  // The lock: at once when it is free and nobody waits for it, otherwise after suspending until
  // it is handed over. Throws operation_aborted when the awaiting task is cancelled while it waits.
  asio::awaitable<Guard> lock();
  // The lock when it is free right now; an empty guard otherwise.
  Guard try_lock();

 private:
  std::shared_ptr<Core> core_;
};

// A value that is reached only while holding an asynchronous lock.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* value) : guard_(std::move(g)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace tarvellon::async
