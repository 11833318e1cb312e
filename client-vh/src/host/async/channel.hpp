// A multi-producer, single-consumer queue, unbounded unless made with a capacity. Sending never
// waits; the queue is closed for the receiver once every sender is gone and the queued items are
// taken.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/async/detail/wait_list.hpp"

namespace tarvellon::async {

// What a non-waiting receive found.
enum class TryRecv { item, empty, closed };
// What a send did with its item.
enum class SendOutcome { queued, full, closed };

template <class T>
class Channel {
  struct Core {
    std::mutex mu;
    std::deque<T> queue;
    std::size_t capacity = SIZE_MAX;
    std::size_t senders = 0;
    bool receiver_alive = true;
    detail::WaitList waiters;

    // The queued items are destroyed outside the lock.
    void receiver_gone() {
      std::deque<T> left;
      {
        std::lock_guard lock(mu);
        receiver_alive = false;
        left.swap(queue);
      }
    }
  };

 public:
  // Copies count as further senders; the receivers see the end once the last one is gone.
  class Sender : private detail::CountedSender<Core> {
   public:
    // Queues the item; false (item dropped) when the receiver is gone.
    bool send(T item) const { return try_send(std::move(item)) == SendOutcome::queued; }
    // Queues the item unless the receiver is gone or the queue holds its capacity (item dropped).
    SendOutcome try_send(T item) const {
      std::optional<detail::ParkedOp> woken;
      {
        std::lock_guard lock(core_->mu);
        if (!core_->receiver_alive) return SendOutcome::closed;
        if (core_->queue.size() >= core_->capacity) return SendOutcome::full;
        core_->queue.push_back(std::move(item));
        woken = core_->waiters.take_first();
      }
      if (woken) std::move(*woken).complete({});
      return SendOutcome::queued;
    }
    // Whether the receiver has been dropped.
    [[nodiscard]] bool is_closed() const {
      std::lock_guard lock(core_->mu);
      return !core_->receiver_alive;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Core> core) : detail::CountedSender<Core>(std::move(core)) {}
    using detail::CountedSender<Core>::core_;
  };

  class Receiver : private detail::ReceiverHandle<Core> {
   public:
    // The next item, or nothing once the queue is closed and empty. Throws operation_aborted
    // only when the awaiting task is cancelled; a cancelled receive takes no item.
    asio::awaitable<std::optional<T>> recv() {
      return this->template receive<std::optional<T>>(
          [this](std::optional<T>& item) { return try_recv(item) != TryRecv::empty; },
          [](Core& c) { return !c.queue.empty() || c.senders == 0; });
    }

    // Takes the next item into `out` when one is queued.
    TryRecv try_recv(std::optional<T>& out) {
      std::lock_guard lock(core_->mu);
      if (!core_->queue.empty()) {
        out.emplace(std::move(core_->queue.front()));
        core_->queue.pop_front();
        return TryRecv::item;
      }
      return core_->senders == 0 ? TryRecv::closed : TryRecv::empty;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Core> core) : detail::ReceiverHandle<Core>(std::move(core)) {}
    using detail::ReceiverHandle<Core>::core_;
  };

  // A connected sender and receiver.
  static std::pair<Sender, Receiver> make() { return make(SIZE_MAX); }
  // The same, holding at most `capacity` items; further sends are refused as full.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto core = std::make_shared<Core>();
    core->capacity = capacity;
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace tarvellon::async
