// The updater's long-running task: reports on the last installation attempt, then every tick
// checks for a new version about once an hour and decides whether to install a waiting one.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "host/shared_state.hpp"
#include "updater/updater_options.hpp"

namespace tarvellon {

// Seconds between checks for the clock reading `now` (empty: before 1970): the base plus a
// jitter from the time, below the modulus. Never fails.
std::uint64_t check_interval_secs(std::optional<std::uint64_t> now, const UpdaterOptions& options);

// Logs whether the installation recorded in `dir`/update-state.json raised the version, then
// deletes the file; a missing, unreadable or non-UTF-8 file gives nothing. Blocking; never fails.
void report_previous_update(const std::string& dir);

// Runs until the process ends (after a launched installer it calls options.exit_process(0) and
// returns only when that returns). Every network and file job runs on the blocking pool, one at
// a time; a failed job is skipped.
asio::awaitable<void> updater_task(SharedPageState state, UpdaterOptions options = {});

}  // namespace tarvellon
