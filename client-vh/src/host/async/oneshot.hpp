// A one-shot reply: one value from one sender to one receiver.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/async/detail/wait_list.hpp"

namespace tarvellon::async {

template <class T>
class Oneshot {
  struct Core {
    std::mutex mu;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    detail::WaitList waiters;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // Hands the value over and uses this sender up; false (value dropped) when the receiver is
    // gone or the sender was already used.
    bool send(T value) {
      if (!core_) return false;
      auto core = std::move(core_);
      bool delivered = false;
      detail::change_and_wake(*core, [&](Core& c) {
        c.sender_alive = false;
        if (c.receiver_alive) {
          c.value.emplace(std::move(value));
          delivered = true;
        }
        return true;
      });
      return delivered;
    }
    // Whether the receiver has been dropped.
    [[nodiscard]] bool is_closed() const {
      if (!core_) return true;
      std::lock_guard lock(core_->mu);
      return !core_->receiver_alive;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void drop() {
      if (!core_) return;
      auto core = std::move(core_);
      detail::change_and_wake(*core, [](Core& c) {
        c.sender_alive = false;
        return true;
      });
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The value, or nothing when the sender was dropped without sending (or it was taken
    // already). Throws operation_aborted only when the awaiting task is cancelled.
    asio::awaitable<std::optional<T>> recv() {
      for (;;) {
        if (auto done = try_take()) co_return std::move(*done);
        co_await detail::async_park(
            core_, [](Core& c) { return c.value.has_value() || !c.sender_alive; },
            asio::use_awaitable);
      }
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Outer empty: still waiting; inner empty: the sender is gone without a value.
    std::optional<std::optional<T>> try_take() {
      if (!core_) return std::optional<T>();
      std::lock_guard lock(core_->mu);
      if (core_->value) {
        std::optional<T> v = std::move(core_->value);
        core_->value.reset();
        return v;
      }
      if (!core_->sender_alive) return std::optional<T>();
      return std::nullopt;
    }
    void drop() {
      if (!core_) return;
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      core_->value.reset();
    }
    std::shared_ptr<Core> core_;
  };

  // A connected sender and receiver.
  static std::pair<Sender, Receiver> make() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tarvellon::async
