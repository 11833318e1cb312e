/*
 * Prints one line per event on standard error, stamped with the time of day, flushing after each
 * so lines show at once.
 */
#include "phone_sim/log.hpp"

#include <chrono>
#include <cstdio>

namespace tarvellon::phonesim {

void sim_log(const std::string& text) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // UTC time of day from epoch milliseconds: 45296789 ms prints 12:34:56.789.
  const long long day_ms = ms % 86'400'000;
  std::fprintf(stderr, "phone-sim %02lld:%02lld:%02lld.%03lld %s\n", day_ms / 3'600'000,
               day_ms / 60'000 % 60, day_ms / 1000 % 60, day_ms % 1000, text.c_str());
  std::fflush(stderr);
}

}  // namespace tarvellon::phonesim
