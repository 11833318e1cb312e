// A one-shot reply: one value from one sender to one receiver.
#pragma once

#include <asio/awaitable.hpp>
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

    void receiver_gone() {
      std::lock_guard lock(mu);
      receiver_alive = false;
      value.reset();
    }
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

  class Receiver : private detail::ReceiverHandle<Core> {
   public:
    // The value, or nothing when the sender was dropped without sending (or it was taken
    // already). Throws operation_aborted only when the awaiting task is cancelled.
    asio::awaitable<std::optional<T>> recv() {
      return this->template receive<std::optional<T>>(
          [this](std::optional<T>& value) { return try_take(value); },
          [](Core& c) { return c.value.has_value() || !c.sender_alive; });
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<Core> core) : detail::ReceiverHandle<Core>(std::move(core)) {}
    using detail::ReceiverHandle<Core>::core_;
    // False while still waiting; true with the value, or with nothing when the sender is gone
    // without one.
    bool try_take(std::optional<T>& out) {
      if (!core_) return true;
      std::lock_guard lock(core_->mu);
      if (core_->value) {
        out = std::move(core_->value);
        core_->value.reset();
        return true;
      }
      return !core_->sender_alive;
    }
  };

  // A connected sender and receiver.
  static std::pair<Sender, Receiver> make() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tarvellon::async
