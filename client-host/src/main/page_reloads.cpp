/*
 * Keeps the reload times of the last minute and gives up for good once they reach the limit.
 */
#include "main/page_reloads.hpp"

namespace tarvellon {

PageReload PageReloadLimit::on_process_ended(std::chrono::steady_clock::time_point now) {
  if (given_up_) return PageReload::given_up;
  // Times exactly a minute old expire, so with the limit of 3, reloads at 0s, 20s and 40s still
  // allow another at 60s.
  while (!reloads_.empty() && now - reloads_.front() >= std::chrono::minutes(1)) {
    reloads_.pop_front();
  }
  if (reloads_.size() >= PAGE_RELOADS_PER_MINUTE) {
    given_up_ = true;
    return PageReload::give_up;
  }
  reloads_.push_back(now);
  return PageReload::reload;
}

}  // namespace tarvellon
