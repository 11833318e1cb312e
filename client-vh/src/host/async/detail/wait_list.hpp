// The waiting machinery shared by the asynchronous primitives: a suspended operation is parked in
// its primitive's list under the primitive's own mutex, and woken by posting its completion
// handler to the executor it came from. A parked operation can be cancelled through the
// cancellation slot of its handler; it then completes with operation_aborted.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvellon::async::detail {

// One suspended operation: a completion handler `void(std::error_code)` together with a
// work-tracking copy of its executor, so the executor's context keeps running while it waits.
class ParkedOp {
 public:
  template <class Handler>
  explicit ParkedOp(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  // Queues the handler on its executor with `ec`; never runs it inline.
  void complete(std::error_code ec) && {
    auto impl = std::move(impl_);
    impl->post(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void post(std::error_code ec) override {
      auto ex = work;
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;
  };
  std::unique_ptr<Base> impl_;
};

// The parked operations of one primitive, oldest first. Not synchronised: the owner's mutex
// guards it.
class WaitList {
 public:
  std::uint64_t park(ParkedOp op) {
    std::uint64_t id = next_id_++;
    ops_.emplace_back(id, std::move(op));
    return id;
  }
  // Takes out the operation parked under `id`, if it is still there.
  std::optional<ParkedOp> remove(std::uint64_t id) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (it->first == id) {
        ParkedOp op = std::move(it->second);
        ops_.erase(it);
        return op;
      }
    }
    return std::nullopt;
  }
  std::optional<ParkedOp> take_first() {
    if (ops_.empty()) return std::nullopt;
    ParkedOp op = std::move(ops_.front().second);
    ops_.pop_front();
    return op;
  }
  std::vector<ParkedOp> take_all() {
    std::vector<ParkedOp> out;
    out.reserve(ops_.size());
    for (auto& entry : ops_) out.push_back(std::move(entry.second));
    ops_.clear();
    return out;
  }
  [[nodiscard]] bool empty() const { return ops_.empty(); }
  [[nodiscard]] std::size_t size() const { return ops_.size(); }

 private:
  std::uint64_t next_id_ = 0;
  std::deque<std::pair<std::uint64_t, ParkedOp>> ops_;
};

inline void complete_all(std::vector<ParkedOp> ops, std::error_code ec = {}) {
  for (auto& op : ops) std::move(op).complete(ec);
}

// Applies `change` to the primitive's core under its lock and, when `change` returns true, wakes
// every parked operation once the lock is released. `Core` has the members `mu` and `waiters`.
template <class Core, class Change>
void change_and_wake(Core& core, Change change) {
  std::vector<ParkedOp> woken;
  {
    std::lock_guard lock(core.mu);
    if (change(core)) woken = core.waiters.take_all();
  }
  complete_all(std::move(woken));
}

// A handle on a primitive's core that counts as one of its senders (`Core` has `mu`, `waiters`
// and a `senders` count). Copies count too; when the last one goes, every waiter is woken to see
// the end.
template <class Core>
class CountedSender {
 public:
  explicit CountedSender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
  CountedSender(const CountedSender& other) : core_(other.core_) { attach(); }
  CountedSender& operator=(const CountedSender& other) {
    if (this != &other) {
      detach();
      core_ = other.core_;
      attach();
    }
    return *this;
  }
  CountedSender(CountedSender&& other) noexcept : core_(std::move(other.core_)) {}
  CountedSender& operator=(CountedSender&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~CountedSender() { detach(); }

 protected:
  std::shared_ptr<Core> core_;

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    auto core = std::move(core_);
    change_and_wake(*core, [](Core& c) { return --c.senders == 0; });
  }
};

// Installed in a parked operation's cancellation slot. Holds the core weakly: a parked handler
// owns its coroutine, which owns the slot, so a strong reference would keep the core alive.
template <class Core>
class CancelParked {
 public:
  CancelParked(std::weak_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto core = core_.lock();
    if (!core) return;
    std::optional<ParkedOp> op;
    {
      std::lock_guard lock(core->mu);
      op = core->waiters.remove(id_);
    }
    if (op) std::move(*op).complete(asio::error::operation_aborted);
  }

 private:
  std::weak_ptr<Core> core_;
  std::uint64_t id_;
};

// Waits until `ready(core)` holds. `ready` is evaluated under `core->mu` and, when false, the
// operation is parked in `core->waiters` under that same lock, so a wake-up given after the
// check is never lost. Completes with success when woken (the caller checks again) or with
// operation_aborted when cancelled. `Core` has the members `mu` and `waiters`.
template <class Core, class Ready, class Token>
auto async_park(std::shared_ptr<Core> core, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<Core> c, Ready is_ready) {
        std::unique_lock lock(c->mu);
        if (is_ready(*c)) {
          lock.unlock();
          ParkedOp(std::move(handler)).complete({});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::uint64_t id = c->waiters.park(ParkedOp(std::move(handler)));
        if (slot.is_connected()) slot.template emplace<CancelParked<Core>>(c, id);
      },
      token, std::move(core), std::move(ready));
}

// The one receiver's handle on a primitive's core: movable, not copyable. Dropping it (by
// destruction or by being assigned over) calls `core.receiver_gone()` once; a moved-from handle
// calls nothing. `Core` has the members `mu` and `waiters` and that function.
template <class Core>
class ReceiverHandle {
 public:
  ReceiverHandle(ReceiverHandle&&) noexcept = default;
  ReceiverHandle& operator=(ReceiverHandle&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ReceiverHandle(const ReceiverHandle&) = delete;
  ReceiverHandle& operator=(const ReceiverHandle&) = delete;
  ~ReceiverHandle() { drop(); }

 protected:
  explicit ReceiverHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // A receive: `take(result)` fills `result` and returns true once the receive is over; while it
  // returns false, the task parks until `ready(core)` holds (see async_park) and tries again.
  // Callers return this awaitable from their own recv() rather than awaiting it, so a receive
  // stays one coroutine frame. Throws operation_aborted only when the awaiting task is cancelled.
  template <class Result, class Take, class Ready>
  asio::awaitable<Result> receive(Take take, Ready ready) {
    for (;;) {
      Result result{};
      if (take(result)) co_return result;
      co_await async_park(core_, ready, asio::use_awaitable);
    }
  }

  std::shared_ptr<Core> core_;

 private:
  void drop() {
    if (core_) core_->receiver_gone();
  }
};

}  // namespace tarvellon::async::detail
