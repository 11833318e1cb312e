/*
 * Measures input latency and reports it on every tick. Clock probes yield a round trip and a
 * signed offset between the server's clock and the local monotonic one. Each IN completion is
 * remembered in a ring with its local time. When a server timestamp for the same pointer arrives
 * later, the two are turned into a latency sample, but only once a clock estimate exists.
 * take_latency_stats reduces the samples in the window to median, p95 and max. latency_task sends
 * the probes and reports, and publishes the UI event while the page is visible.
 */
#include "runtime/latency.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <vector>

namespace tarvellon {
namespace {

// Up to this many values a plain insertion sort beats the general one.
constexpr std::size_t INSERTION_SORT_MAX = 20;

// Clamps to 0 when `then` is later than `now`, so a timestamp from the future never counts as old.
std::uint64_t age(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

void drop_old_samples(std::deque<LatencySample>& samples, std::uint64_t now) {
  while (!samples.empty() && age(now, samples.front().at) > LATENCY_WINDOW_US) samples.pop_front();
}

void sort_values(std::vector<std::uint32_t>& v) {
  if (v.size() > INSERTION_SORT_MAX) {
    std::sort(v.begin(), v.end());
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    std::uint32_t x = v[i];
    std::size_t j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// Callers pass n of at least 1, since an empty sample set returns earlier. For example, fraction
// 0.95 with n = 20 gives round(18.05) = 18, the 19th value.
std::size_t rank_index(double fraction, std::size_t n) {
  // round() takes halves away from zero: with two samples the median is the larger one.
  return static_cast<std::size_t>(std::round(fraction * static_cast<double>(n - 1)));
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::chrono::steady_clock::time_point monotonic_start() {
  // The start is fixed on the first call, so now_us counts from that moment.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

std::uint64_t now_us() {
  auto start = monotonic_start();
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

void RecentIn::push(InCompletion entry) {
  // When the ring is full, the oldest entry at head_ is overwritten and head_ moves one slot on,
  // so the ring always holds the newest RECENT_IN_MAX completions in age order from head_.
  if (size_ == RECENT_IN_MAX) {
    ring_[head_] = entry;
    head_ = (head_ + 1) % RECENT_IN_MAX;
    return;
  }
  ring_[(head_ + size_) % RECENT_IN_MAX] = entry;
  ++size_;
}

const InCompletion* RecentIn::find_newest(std::uint64_t our_pointer) const {
  // Walks from the newest entry back to the oldest, so a pointer seen several times matches its
  // latest completion.
  for (std::size_t i = size_; i > 0; --i) {
    const InCompletion& e = ring_[(head_ + i - 1) % RECENT_IN_MAX];
    if (e.our_pointer == our_pointer) return &e;
  }
  return nullptr;
}

void note_in_completion(LatencyState& state, std::uint64_t our_pointer, std::uint64_t now) {
  state.recent_in.push(InCompletion{our_pointer, now});
  // Saturates at UINT32_MAX instead of wrapping; take_latency_stats sets it back to 0.
  if (state.in_completions != UINT32_MAX) ++state.in_completions;
}

void update_clock_offset(std::optional<ClockEstimate>& clock, std::uint64_t probe_us,
                         std::uint64_t server_us, std::uint64_t now) {
  // A probe stamped later than now gives no round trip and is ignored.
  if (now < probe_us) return;
  std::uint64_t rtt = now - probe_us;
  // Wrapping arithmetic: the two clocks are unrelated, so the difference may be anything.
  auto offset = static_cast<std::int64_t>(probe_us + rtt / 2 - server_us);
  // A kept estimate is replaced only when it is older than CLOCK_ESTIMATE_MAX_AGE_US or when the
  // new round trip is strictly shorter.
  if (clock && age(now, clock->taken_at) <= CLOCK_ESTIMATE_MAX_AGE_US && clock->rtt <= rtt) return;
  clock = ClockEstimate{now, rtt, offset};
}

void record_input_latency(LatencyState& state, std::uint64_t our_pointer, std::uint64_t server_us,
                          std::uint64_t now) {
  if (!state.clock) return;
  const InCompletion* seen = state.recent_in.find_newest(our_pointer);
  if (seen == nullptr) return;
  // Adding the offset moves the server timestamp onto the local clock. With offset -4000, server
  // 9000 becomes local 5000, and a completion seen at 5300 gives a sample of 300 µs.
  auto local_server_time = server_us + static_cast<std::uint64_t>(state.clock->offset);
  auto latency = static_cast<std::int64_t>(seen->seen_at - local_server_time);
  // A result below 1 µs (the completion seen before the mapped server time) is recorded as 0, and
  // anything above 32 bits saturates.
  std::uint32_t value = latency < 1                     ? 0
                        : latency > INT64_C(0xFFFFFFFF) ? UINT32_MAX
                                                        : static_cast<std::uint32_t>(latency);
  state.samples.push_back(LatencySample{now, value});
  drop_old_samples(state.samples, now);
}

std::optional<LatencyStats> take_latency_stats(LatencyState& state, std::uint64_t now) {
  if (!state.clock) return std::nullopt;
  LatencyStats stats;
  stats.rtt_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(state.clock->rtt, UINT32_MAX));
  stats.offset_us = state.clock->offset;
  stats.in_completions = state.in_completions;
  // The completion count restarts here even when the window turns out empty and nullopt is
  // returned below.
  state.in_completions = 0;
  drop_old_samples(state.samples, now);
  if (state.samples.empty()) return std::nullopt;
  std::vector<std::uint32_t> values;
  values.reserve(state.samples.size());
  for (const LatencySample& s : state.samples) values.push_back(s.latency_us);
  sort_values(values);
  std::size_t n = values.size();
  // The count saturates at UINT16_MAX, while the percentiles still use all n values.
  stats.count = static_cast<std::uint16_t>(std::min<std::size_t>(n, UINT16_MAX));
  stats.median_us = values[rank_index(0.5, n)];
  stats.p95_us = values[rank_index(0.95, n)];
  // Values are sorted ascending, so the last one is the maximum.
  stats.max_us = values.back();
  return stats;
}

std::string latency_event_json(const LatencyStats& stats) {
  return "{\"medianUs\":" + std::to_string(stats.median_us) +
         ",\"p95Us\":" + std::to_string(stats.p95_us) +
         ",\"maxUs\":" + std::to_string(stats.max_us) +
         ",\"rttMinUs\":" + std::to_string(stats.rtt_us) +
         ",\"samples\":" + std::to_string(stats.count) +
         ",\"windowMs\":" + std::to_string(wire::LATENCY_WINDOW_MS) + "}";
}

wire::LatencyReport latency_report(const LatencyStats& stats, std::uint32_t token) {
  wire::LatencyReport r;
  r.token = token;
  r.window_ms = wire::LATENCY_WINDOW_MS;
  r.sample_count = stats.count;
  r.median_us = stats.median_us;
  r.p95_us = stats.p95_us;
  r.max_us = stats.max_us;
  r.rtt_us = stats.rtt_us;
  r.offset_us = stats.offset_us;
  r.in_completions = stats.in_completions;
  return r;
}

asio::awaitable<Status> latency_task(SharedLatencyState latency, LinkSend send, SharedState state,
                                     std::uint32_t token, LatencyPacing pacing) {
  // Message bodies are named before they are awaited on (GCC 12 temporaries in co_await).
  for (int i = 0; i < CLOCK_PROBE_BURST; ++i) {
    // A startup burst of probes spaced by probe_gap seeds the clock estimate. After the burst, a
    // probe goes out only every CLOCK_PROBE_EVERY_TICKS ticks.
    wire::Bytes probe = wire::build_clock_probe(now_us());
    Status sent = co_await send(std::move(probe));
    // Any failed send ends the task and returns that send's status.
    if (!sent) co_return sent;
    co_await sleep(pacing.probe_gap);
  }
  for (std::uint64_t tick = 1;; ++tick) {
    co_await sleep(pacing.tick);
    if (tick % CLOCK_PROBE_EVERY_TICKS == 0) {
      wire::Bytes probe = wire::build_clock_probe(now_us());
      Status sent = co_await send(std::move(probe));
      if (!sent) co_return sent;
    }
    std::optional<LatencyStats> stats =
        latency->with([](LatencyState& s) { return take_latency_stats(s, now_us()); });
    // No report is sent on a tick without a clock estimate or without samples in the window.
    if (!stats) continue;
    // The server gets the report whether or not the page is looking.
    wire::Bytes report = wire::build_latency_report(latency_report(*stats, token));
    Status sent = co_await send(std::move(report));
    if (!sent) co_return sent;
    if (PAGE_VISIBLE.load()) state.events.send(UiEvent{"latency", latency_event_json(*stats)});
  }
}

}  // namespace tarvellon
