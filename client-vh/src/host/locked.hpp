// A value behind an ordinary lock, for state shared between threads that is only ever copied,
// replaced or taken out, never waited on.
#pragma once

#include <mutex>
#include <utility>

namespace tarvellon {

// Holds its lock only while the value is copied, replaced or taken out.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  [[nodiscard]] T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The old value is destroyed after the lock is released.
  void set(T value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
  }
  // Moves the value out, leaving a default one.
  T take() {
    T out{};
    std::lock_guard lock(mu_);
    std::swap(out, value_);
    return out;
  }
  // Runs `fn` on the value under the lock; keep it short.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace tarvellon
