// A bounded broadcast channel: every receiver sees every item sent after it subscribed. The ring
// keeps the last `capacity` items; a receiver that falls further behind loses the oldest ones and
// is told how many it lost. Sending never waits.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/async/detail/wait_list.hpp"

namespace tarvellon::async {

enum class BroadcastStatus {
  item,    // `item` holds the next value
  lagged,  // `missed` values were lost; the next receive gives the oldest one still kept
  closed,  // every sender is gone and nothing is left to read
  empty,   // (try_recv only) nothing new yet
};

template <class T>
struct BroadcastRecv {
  BroadcastStatus status = BroadcastStatus::empty;
  std::optional<T> item;
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap), ring(cap) {}
    std::mutex mu;
    std::size_t capacity;
    std::vector<std::optional<T>> ring;  // item number n lives at n % capacity
    std::uint64_t tail = 0;              // number of the next item to send
    std::size_t senders = 0;
    std::size_t receivers = 0;
    detail::WaitList waiters;

    void receiver_gone() {
      std::lock_guard lock(mu);
      --receivers;
    }
  };

 public:
  class Receiver;

  // Copies count as further senders; the receivers see the end once the last one is gone.
  class Sender : private detail::CountedSender<Core> {
   public:
    // Sends to every current receiver and returns how many there are; with none the item is
    // discarded (0).
    std::size_t send(T item) const {
      std::size_t receivers = 0;
      detail::change_and_wake(*core_, [&](Core& c) {
        receivers = c.receivers;
        if (receivers == 0) return false;
        c.ring[static_cast<std::size_t>(c.tail % c.capacity)] = std::move(item);
        ++c.tail;
        return true;
      });
      return receivers;
    }

    // A new receiver that sees every item sent from now on.
    [[nodiscard]] Receiver subscribe() const {
      std::lock_guard lock(core_->mu);
      ++core_->receivers;
      return Receiver(core_, core_->tail);
    }

    [[nodiscard]] std::size_t receiver_count() const {
      std::lock_guard lock(core_->mu);
      return core_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Core> core) : detail::CountedSender<Core>(std::move(core)) {}
    using detail::CountedSender<Core>::core_;
  };

  class Receiver : private detail::ReceiverHandle<Core> {
   public:
    // The next item, a lag report or the end. Throws operation_aborted only when the awaiting
    // task is cancelled.
    asio::awaitable<BroadcastRecv<T>> recv() {
      return this->template receive<BroadcastRecv<T>>(
          [this](BroadcastRecv<T>& r) {
            r = try_recv();
            return r.status != BroadcastStatus::empty;
          },
          // Checked when this receiver parks, in its own task, so next_ is the one just read.
          [this](Core& c) { return c.tail != next_ || c.senders == 0; });
    }

    BroadcastRecv<T> try_recv() {
      BroadcastRecv<T> r;
      std::lock_guard lock(core_->mu);
      Core& c = *core_;
      if (c.tail - next_ > c.capacity) {
        std::uint64_t oldest = c.tail - c.capacity;
        r.status = BroadcastStatus::lagged;
        r.missed = oldest - next_;
        next_ = oldest;
        return r;
      }
      if (next_ != c.tail) {
        r.status = BroadcastStatus::item;
        r.item = *c.ring[static_cast<std::size_t>(next_ % c.capacity)];
        ++next_;
        return r;
      }
      r.status = c.senders == 0 ? BroadcastStatus::closed : BroadcastStatus::empty;
      return r;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Core> core, std::uint64_t next)
        : detail::ReceiverHandle<Core>(std::move(core)), next_(next) {}
    using detail::ReceiverHandle<Core>::core_;
    std::uint64_t next_;  // number of the next item this receiver reads
  };

  // A sender and its first receiver (which may simply be dropped). `capacity` must be > 0.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto core = std::make_shared<Core>(capacity);
    Sender tx(core);
    Receiver rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace tarvellon::async
