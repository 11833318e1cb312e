/*
 * Keeps two fixed-size rings, filled in arrival order. While a ring is short it grows by
 * push_back; after that, slot count_ % kept is overwritten, so report n always lands in slot n %
 * kept. Readers rebuild oldest-first order and the first kept index from count_ alone.
 */
#include "usbip_tool/report_log.hpp"

#include <algorithm>

namespace tarvellon::usbip_tool {
namespace {

// Ring contents oldest first: once full, the oldest sits where the next write goes.
template <class T>
std::vector<T> oldest_first(const std::vector<T>& ring, std::uint64_t count, std::size_t kept) {
  if (count <= kept) return ring;
  std::vector<T> out;
  out.reserve(ring.size());
  // Example: kept 4 and count 6 give start 2, so the result is ring[2], ring[3], ring[0], ring[1],
  // which are reports 2, 3, 4 and 5.
  const auto start = static_cast<std::size_t>(count % kept);
  for (std::size_t i = 0; i < ring.size(); ++i) out.push_back(ring[(start + i) % ring.size()]);
  return out;
}

}  // namespace

// A kept size of 0 is raised to 1, so the modulo in add() and last() never divides by zero.
ReportLog::ReportLog(std::size_t times_kept, std::size_t reports_kept)
    : times_kept_(std::max<std::size_t>(times_kept, 1)),
      reports_kept_(std::max<std::size_t>(reports_kept, 1)) {}

void ReportLog::add(std::span<const std::uint8_t> report, std::uint64_t t_ns) {
  if (count_ == 0) first_ns_ = t_ns;
  last_ns_ = t_ns;
  const auto t_slot = static_cast<std::size_t>(count_ % times_kept_);
  if (times_.size() < times_kept_) {
    times_.push_back(t_ns);
  } else {
    times_[t_slot] = t_ns;
  }
  const auto r_slot = static_cast<std::size_t>(count_ % reports_kept_);
  if (recent_.size() < reports_kept_) {
    recent_.emplace_back(report.begin(), report.end());
  } else {
    recent_[r_slot].assign(report.begin(), report.end());
  }
  ++count_;
}

std::span<const std::uint8_t> ReportLog::last() const {
  if (count_ == 0) return {};
  // The newest report sits at (count_ - 1) % kept; with count_ 6 and kept 4 that is slot 1.
  return recent_[static_cast<std::size_t>((count_ - 1) % reports_kept_)];
}

std::uint64_t ReportLog::times_first_index() const {
  return count_ > times_kept_ ? count_ - times_kept_ : 0;
}
std::vector<std::uint64_t> ReportLog::times() const {
  return oldest_first(times_, count_, times_kept_);
}
std::uint64_t ReportLog::reports_first_index() const {
  return count_ > reports_kept_ ? count_ - reports_kept_ : 0;
}
std::vector<std::vector<std::uint8_t>> ReportLog::reports() const {
  return oldest_first(recent_, count_, reports_kept_);
}

}  // namespace tarvellon::usbip_tool
