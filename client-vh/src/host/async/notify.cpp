/*
 * Implements Notify with one generation counter behind a mutex shared by every handle: a Notified
 * records the count it saw, and notify_waiters raises it so every earlier registration differs and
 * wakes.
 */
#include "host/async/notify.hpp"

namespace tarvellon::async {

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::Notified Notify::notified() {
  std::lock_guard lock(core_->mu);
  return Notified(core_, core_->generation);
}

bool Notify::Notified::notified() const {
  std::lock_guard lock(core_->mu);
  return core_->generation != generation_;
}

asio::awaitable<void> Notify::wait() {
  co_await notified().wait(asio::use_awaitable);
}

void Notify::notify_waiters() {
  detail::change_and_wake(*core_, [](Core& c) {
    ++c.generation;
    return true;
  });
}

}  // namespace tarvellon::async
