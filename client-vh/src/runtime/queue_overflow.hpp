// Counts the items a full queue refused and reports them as one summarising log line instead of
// one line per dropped item.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "host/async/channel.hpp"

namespace tarvellon {

// A flood that goes on is summarised at most once per interval.
inline constexpr std::chrono::seconds QUEUE_OVERFLOW_LOG_INTERVAL{5};

class QueueOverflowLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string)>;
  // `what` names the queue in the line ("servidor: cola de {what} llena ({capacity}): N
  // descartadas").
  QueueOverflowLog(std::string what, std::size_t capacity, Sink sink,
                   Clock now = std::chrono::steady_clock::now);
  // Reports the drops not yet reported.
  ~QueueOverflowLog();
  QueueOverflowLog(const QueueOverflowLog&) = delete;
  QueueOverflowLog& operator=(const QueueOverflowLog&) = delete;

  // Notes what a send did. Drops are reported once the queue takes items again (no sooner than
  // the interval after the previous report), or once they have gone on for the interval. Never
  // fails.
  void note(async::SendOutcome outcome);
  // Reports the drops not yet reported now. Never fails.
  void flush();

  [[nodiscard]] std::size_t unreported() const { return dropped_; }

 private:
  std::string what_;
  std::size_t capacity_;
  Sink sink_;
  Clock now_;
  std::size_t dropped_ = 0;
  std::chrono::steady_clock::time_point first_drop_{};
  std::chrono::steady_clock::time_point last_report_{};
  bool reported_before_ = false;
};

}  // namespace tarvellon
