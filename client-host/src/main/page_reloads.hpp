// How often the window's page is loaded again after the web engine's page process ended (a
// crash, the kernel's out-of-memory killer): a few times a minute, then never again, so a page
// that brings its process down at every load does not keep the engine restarting.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace tarvellon {

inline constexpr std::size_t PAGE_RELOADS_PER_MINUTE = 3;

enum class PageReload {
  reload,    // load the page again
  give_up,   // the limit was passed just now: say so once
  given_up,  // the limit was passed before
};

class PageReloadLimit {
 public:
  // What to do about a page process that ended at `now`: reload while fewer than
  // PAGE_RELOADS_PER_MINUTE reloads happened in the minute before; otherwise give up for good.
  PageReload on_process_ended(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> reloads_;  // within the last minute
  bool given_up_ = false;
};

}  // namespace tarvellon
