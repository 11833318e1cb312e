// How late the controller's input reaches this computer. The server reader notes the arrival of
// the driver's IN completions and feeds clock replies and the server's transfer times; once a
// second latency_task reduces the last 5 s of samples to a median, a 95th percentile and a
// maximum, reports them to the server and, while the page is visible, to the page.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "runtime/state.hpp"
#include "wire/messages.hpp"

namespace tarvellon {

inline constexpr std::size_t RECENT_IN_MAX = 16;
// Samples whose age exceeds this are out of the window.
inline constexpr std::uint64_t LATENCY_WINDOW_US = 5'000'000;
// An estimate this old or younger survives a reply with a larger round trip.
inline constexpr std::uint64_t CLOCK_ESTIMATE_MAX_AGE_US = 59'999'999;
inline constexpr int CLOCK_PROBE_BURST = 8;
inline constexpr unsigned CLOCK_PROBE_EVERY_TICKS = 5;

// The process-wide start of the microsecond clock, taken on the first call.
std::chrono::steady_clock::time_point monotonic_start();
// Whole microseconds since monotonic_start (0 if the clock reads earlier).
std::uint64_t now_us();

struct ClockEstimate {
  std::uint64_t taken_at = 0;  // now_us when made
  std::uint64_t rtt = 0;       // round trip of the probe it came from, µs
  std::int64_t offset = 0;     // local minus server clock, µs
  friend bool operator==(const ClockEstimate&, const ClockEstimate&) = default;
};

struct InCompletion {
  std::uint64_t our_pointer = 0;
  std::uint64_t seen_at = 0;
};

// The latest IN completions, oldest first; a full ring drops its oldest entry. No allocation.
class RecentIn {
 public:
  void push(InCompletion entry);
  // The newest entry for `our_pointer`, if any.
  [[nodiscard]] const InCompletion* find_newest(std::uint64_t our_pointer) const;
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::array<InCompletion, RECENT_IN_MAX> ring_{};
  std::size_t head_ = 0;  // index of the oldest entry
  std::size_t size_ = 0;
};

struct LatencySample {
  std::uint64_t at = 0;
  std::uint32_t latency_us = 0;
};

struct LatencyState {
  std::optional<ClockEstimate> clock;
  RecentIn recent_in;
  std::deque<LatencySample> samples;  // arrival order
  std::uint32_t in_completions = 0;   // since the last statistics, saturating
};

using SharedLatencyState = std::shared_ptr<Locked<LatencyState>>;

// One successful IN completion of the driver's transfer `our_pointer`, seen at `now`.
void note_in_completion(LatencyState& state, std::uint64_t our_pointer, std::uint64_t now);
inline void note_in_completion(LatencyState& state, std::uint64_t our_pointer) {
  note_in_completion(state, our_pointer, now_us());
}

// A clock reply: the echoed probe time and the server's time. An echo from the future changes
// nothing; a younger estimate with a round trip no larger is kept.
void update_clock_offset(std::optional<ClockEstimate>& clock, std::uint64_t probe_us,
                         std::uint64_t server_us, std::uint64_t now);
inline void update_clock_offset(std::optional<ClockEstimate>& clock, std::uint64_t probe_us,
                                std::uint64_t server_us) {
  update_clock_offset(clock, probe_us, server_us, now_us());
}

// A transfer timing: one sample when a clock estimate exists and `our_pointer` is among the
// recent IN completions; otherwise nothing.
void record_input_latency(LatencyState& state, std::uint64_t our_pointer, std::uint64_t server_us,
                          std::uint64_t now);
inline void record_input_latency(LatencyState& state, std::uint64_t our_pointer,
                                 std::uint64_t server_us) {
  record_input_latency(state, our_pointer, server_us, now_us());
}

struct LatencyStats {
  std::uint16_t count = 0;
  std::uint32_t median_us = 0;
  std::uint32_t p95_us = 0;
  std::uint32_t max_us = 0;
  std::uint32_t rtt_us = 0;
  std::int64_t offset_us = 0;
  std::uint32_t in_completions = 0;
  friend bool operator==(const LatencyStats&, const LatencyStats&) = default;
};

// One statistics tick at `now`: nothing without a clock estimate (in_completions kept); else
// in_completions is taken, old samples are dropped for good, and nothing comes when none is
// left.
std::optional<LatencyStats> take_latency_stats(LatencyState& state, std::uint64_t now);

// {"medianUs":..,"p95Us":..,"maxUs":..,"rttMinUs":..,"samples":..,"windowMs":5000}. Never fails.
std::string latency_event_json(const LatencyStats& stats);

// The MSG_LATENCY_REPORT fields for `stats` and the device `token`. Never fails.
wire::LatencyReport latency_report(const LatencyStats& stats, std::uint32_t token);

// Sends one message body to the server as a control frame, holding the link writer's lock for
// that message only; the write's error on failure.
using LinkSend = std::function<asio::awaitable<Status>(wire::Bytes body)>;

struct LatencyPacing {
  std::chrono::milliseconds probe_gap{50};  // between the probes of the start-up burst
  std::chrono::milliseconds tick{1000};     // between two statistics computations
};

// Probes the server's clock (a burst, then every fifth tick) and reports the statistics every
// tick that has some. Runs until a send fails and returns that error.
asio::awaitable<Status> latency_task(SharedLatencyState latency, LinkSend send, SharedState state,
                                     std::uint32_t token, LatencyPacing pacing = {});

}  // namespace tarvellon
