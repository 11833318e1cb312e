// The clock the stand-in programs stamp their events with: CLOCK_MONOTONIC in nanoseconds, the
// same one a test on the same machine reads, so their stamps compare with its own.
#pragma once

#include <time.h>

#include <cstdint>

namespace tarvellon::tools {

// Nanoseconds since an unspecified start (the machine's boot). Never fails.
inline std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tarvellon::tools
