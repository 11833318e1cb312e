// The input reports a host process has received: counters, the last report, and bounded rings
// of receive times and of recent report bytes (oldest dropped first), so a long run keeps a
// fixed amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvellon::usbip_tool {

inline constexpr std::size_t DEFAULT_TIMES_KEPT = std::size_t{1} << 20;
inline constexpr std::size_t DEFAULT_REPORTS_KEPT = 1024;

class ReportLog {
 public:
  explicit ReportLog(std::size_t times_kept = DEFAULT_TIMES_KEPT,
                     std::size_t reports_kept = DEFAULT_REPORTS_KEPT);

  // One report received at t_ns (CLOCK_MONOTONIC). Reuses the slot of the oldest kept report.
  void add(std::span<const std::uint8_t> report, std::uint64_t t_ns);

  [[nodiscard]] std::uint64_t count() const { return count_; }
  [[nodiscard]] std::span<const std::uint8_t> last() const;
  [[nodiscard]] std::uint64_t first_ns() const { return first_ns_; }
  [[nodiscard]] std::uint64_t last_ns() const { return last_ns_; }

  // Index (0-based, in arrival order) of the oldest kept time, and the kept times oldest first.
  [[nodiscard]] std::uint64_t times_first_index() const;
  [[nodiscard]] std::vector<std::uint64_t> times() const;
  // The same for the kept report bytes.
  [[nodiscard]] std::uint64_t reports_first_index() const;
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> reports() const;

 private:
  std::size_t times_kept_;
  std::size_t reports_kept_;
  std::uint64_t count_ = 0;
  std::uint64_t first_ns_ = 0;
  std::uint64_t last_ns_ = 0;
  std::vector<std::uint64_t> times_;               // ring once full
  std::vector<std::vector<std::uint8_t>> recent_;  // ring once full
};

}  // namespace tarvellon::usbip_tool
