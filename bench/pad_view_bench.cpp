// The controller view's cost per input report while the page is visible: the record update and
// the "pad" text built from it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "gip/pad_state.hpp"

namespace {

using tarvellon::gip::PadState;

// A 64-byte input report whose sticks, triggers and buttons move with `i`.
std::array<std::uint8_t, 64> report(std::uint32_t i) {
  std::array<std::uint8_t, 64> r{};
  r[0] = 0x20;
  r[2] = static_cast<std::uint8_t>(i);
  r[3] = 60;
  for (std::size_t k = 4; k < 18; ++k) r[k] = static_cast<std::uint8_t>(i * 37u + k * 11u);
  return r;
}

void BM_UpdateAndView(benchmark::State& st) {
  std::array<std::array<std::uint8_t, 64>, 256> reports{};
  for (std::uint32_t i = 0; i < reports.size(); ++i) reports[i] = report(i);
  PadState pad;
  std::size_t i = 0;
  for (auto _ : st) {
    bool changed = tarvellon::gip::update_pad_state(pad, reports[i++ & 255]);
    benchmark::DoNotOptimize(changed);
    std::string json = tarvellon::gip::pad_view_json(pad);
    benchmark::DoNotOptimize(json.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_UpdateAndView);

void BM_UpdateOnly(benchmark::State& st) {
  auto r = report(7);
  PadState pad;
  for (auto _ : st) {
    bool changed = tarvellon::gip::update_pad_state(pad, r);
    benchmark::DoNotOptimize(changed);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UpdateOnly);

}  // namespace

BENCHMARK_MAIN();
