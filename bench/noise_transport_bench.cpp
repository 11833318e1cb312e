// The encrypted link's cost per message of an input report's size: sealing on one side, opening on
// the other, as the transport does for every frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "noise/handshake.hpp"

namespace {

using tarvellon::noise::CipherState;
using tarvellon::noise::Secret32;

Secret32 test_key() {
  Secret32 key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key.data()[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return key;
}

void BM_SealThenOpen(benchmark::State& st) {
  const Secret32 key = test_key();
  CipherState send(key);
  CipherState recv(key);
  // A transfer completion frame carrying one 64-byte report.
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(st.range(0)), 0x5A);
  for (auto _ : st) {
    auto sealed = send.encrypt_with_ad({}, plaintext);
    auto opened = recv.decrypt_with_ad({}, *sealed);
    benchmark::DoNotOptimize(opened->data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
}
BENCHMARK(BM_SealThenOpen)->Arg(121)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
