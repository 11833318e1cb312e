/*
 * Batches refused queue sends into summary log lines. note counts drops from send outcomes and
 * calls flush when a burst ends or a flood has lasted an interval; flush writes one line through
 * the sink and clears the count.
 */
#include "runtime/queue_overflow.hpp"

#include <utility>

namespace tarvellon {

QueueOverflowLog::QueueOverflowLog(std::string what, std::size_t capacity, Sink sink, Clock now)
    : what_(std::move(what)), capacity_(capacity), sink_(std::move(sink)), now_(std::move(now)) {}

QueueOverflowLog::~QueueOverflowLog() {
  flush();
}

void QueueOverflowLog::note(async::SendOutcome outcome) {
  if (outcome == async::SendOutcome::closed) return;
  const bool full = outcome == async::SendOutcome::full;
  if (full && dropped_ == 0) {
    const auto now = now_();
    first_drop_ = now;
    ++dropped_;
    return;
  }
  if (full) ++dropped_;
  if (dropped_ == 0) return;
  const auto now = now_();
  // Example: drops begin at 0 s. If every send stays full, the send at 5 s flushes. If instead the
  // queue accepts at 2 s and nothing was reported before, the line is written then.
  const bool flood_went_on = now - first_drop_ >= QUEUE_OVERFLOW_LOG_INTERVAL;
  const bool burst_over =
      !full && (!reported_before_ || now - last_report_ >= QUEUE_OVERFLOW_LOG_INTERVAL);
  if (flood_went_on || burst_over) flush();
}

void QueueOverflowLog::flush() {
  if (dropped_ == 0) return;
  const std::size_t n = dropped_;
  dropped_ = 0;
  last_report_ = now_();
  reported_before_ = true;
  sink_("servidor: cola de " + what_ + " llena (" + std::to_string(capacity_) +
        "): " + std::to_string(n) + " descartadas");
}

}  // namespace tarvellon
