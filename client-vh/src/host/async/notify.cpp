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
  std::vector<detail::ParkedOp> woken;
  {
    std::lock_guard lock(core_->mu);
    ++core_->generation;
    woken = core_->waiters.take_all();
  }
  detail::complete_all(std::move(woken));
}

}  // namespace tarvellon::async
