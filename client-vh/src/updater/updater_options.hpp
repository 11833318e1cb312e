// The updater's parameters: where the service and the files are, its time constants, its clock,
// how it waits between ticks, how it ends the process and where its lines go. The defaults are the
// program's; tests shorten and redirect them.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/log.hpp"
#include "update/update_types.hpp"
#include "updater/install_id.hpp"

namespace tarvellon {

inline constexpr std::chrono::seconds FIRST_CHECK_DELAY_SECS{30};
inline constexpr std::chrono::seconds UPDATE_TICK_SECS{60};
inline constexpr std::uint64_t CHECK_INTERVAL_BASE_SECS = 3300;
inline constexpr std::uint64_t CHECK_JITTER_MODULUS = 601;
inline constexpr std::uint64_t CHECK_JITTER_MULTIPLIER = 2654435761u;
inline constexpr std::uint64_t IDLE_BEFORE_INSTALL_SECS = 120;

// Whole Unix seconds from the system clock; empty before 1970.
std::optional<std::uint64_t> system_unix_seconds();

// Flushes standard output and ends the process with `code` at once, tearing nothing down.
[[noreturn]] void exit_process_now(int code);

struct UpdaterOptions {
  UpdateClientOptions client;
  std::string machine_id_path = MACHINE_ID_PATH;
  std::chrono::milliseconds first_check_delay = FIRST_CHECK_DELAY_SECS;
  std::chrono::milliseconds tick = UPDATE_TICK_SECS;
  // Seconds the check counter grows by after every tick.
  std::uint64_t tick_secs = static_cast<std::uint64_t>(UPDATE_TICK_SECS.count());
  std::uint64_t check_interval_base_secs = CHECK_INTERVAL_BASE_SECS;
  std::uint64_t check_jitter_modulus = CHECK_JITTER_MODULUS;  // at least 1
  std::uint64_t idle_before_install_secs = IDLE_BEFORE_INSTALL_SECS;
  std::function<std::optional<std::uint64_t>()> unix_clock = system_unix_seconds;
  // The wait between two ticks; empty: a timer of `tick`. A test steps the task with it.
  std::function<asio::awaitable<void>()> wait_tick;
  std::function<void(int)> exit_process = exit_process_now;
  // Where the task's lines on its checks and installs go; a test sees what each one follows.
  std::function<void(std::string)> log = app_log;
};

}  // namespace tarvellon
