/*
 * Checks PageReloadLimit, which is fed the time of each page process end and answers reload,
 * give_up or given_up. Calls must come in time order on one object, since it remembers past ends.
 */
#include "main/page_reloads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(PageReloadLimit, ThreeReloadsInAnyMinuteThenNeverAgain) {
  constexpr auto R = PageReload::reload;
  constexpr auto G = PageReload::give_up;
  constexpr auto N = PageReload::given_up;
  struct Case {
    const char* name;
    std::vector<std::pair<Ms, PageReload>> ends;  // when each process end comes, what follows
  } cases[] = {
      {"a fourth end within the minute gives up, for good",
       {{0ms, R}, {1s, R}, {2s, R}, {3s, G}, {10min, N}, {20min, N}}},
      {"the minute slides: an end a full minute after the first reload counts afresh",
       {{0ms, R}, {30s, R}, {59'999ms, R}, {60s, R}, {61s, G}}},
      {"one minute less a millisecond is still within it",
       {{0ms, R}, {1ms, R}, {2ms, R}, {59'999ms, G}}},
      {"ends spread over minutes never give up",
       {{0ms, R}, {40s, R}, {80s, R}, {120s, R}, {160s, R}, {200s, R}, {240s, R}}},
  };
  // The times in each case are offsets from this arbitrary steady_clock base.
  const std::chrono::steady_clock::time_point start{10h};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new limit for each case, because once it gives up it only ever answers given_up.
    PageReloadLimit limit;
    for (const auto& [at, want] : c.ends) {
      SCOPED_TRACE(at.count());
      EXPECT_EQ(limit.on_process_ended(start + at), want);
    }
  }
}

}  // namespace
}  // namespace tarvellon
