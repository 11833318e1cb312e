/*
 * Runs the updater as a coroutine that sends every blocking job to run_blocking and waits between
 * ticks. On start it stores its options for the exit path and reports the last attempt. After the
 * first delay, each tick derives the installation identifier and publishes it in
 * UPDATE_INSTALL_ID. It checks and downloads when the interval has passed and nothing waits, and
 * installs a waiting update when install_gate_open allows it. A launched installer ends the
 * process through options.exit_process.
 */
#include "updater/update_task.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "host/log.hpp"
#include "host/runtime.hpp"
#include "update/check.hpp"
#include "update/updates_dir.hpp"
#include "updater/update_files.hpp"
#include "updater/update_install.hpp"
#include "updater/update_offer.hpp"

namespace tarvellon {

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Clamps at the maximum instead of wrapping, so the counter that starts at the maximum stays due.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whether the waiting update (mandatory or not) may be installed now.
bool install_gate_open(bool mandatory, const UpdaterOptions& options) {
  // A controller in use always blocks, mandatory or not.
  if (DEVICE_IN_USE.load(std::memory_order_relaxed)) return false;
  // A mandatory update skips the window and idle checks; only device use holds it back.
  if (mandatory) return true;
  if (WINDOW_SHOWN.load(std::memory_order_relaxed)) return false;
  const std::optional<std::uint64_t> now = options.unix_clock();
  if (!now) return false;
  const std::uint64_t released = DEVICE_RELEASED_AT.load(std::memory_order_relaxed);
  // A release time at or after now counts as no idle time; for example, released at 1000 and now
  // 1090 gives idle 90, below the default 120, so the gate stays shut.
  const std::uint64_t idle = *now > released ? *now - released : 0;
  return idle >= options.idle_before_install_secs;
}

}  // namespace

std::uint64_t check_interval_secs(std::optional<std::uint64_t> now, const UpdaterOptions& options) {
  // Without a clock reading, or with a zero modulus, the base alone is used; otherwise the jitter
  // is below the modulus, so with the defaults the interval lies between 3300 and 3900 seconds.
  if (!now || options.check_jitter_modulus == 0) return options.check_interval_base_secs;
  return options.check_interval_base_secs +
         (*now * CHECK_JITTER_MULTIPLIER) % options.check_jitter_modulus;
}

void report_previous_update(const std::string& dir) {
  const std::string path = dir + "/" + UPDATE_STATE_FILE;
  const std::optional<std::string> text = read_whole_file(path);
  if (!text || !is_valid_utf8(*text)) return;
  // A plain search for the "to" entry, as the file was written: no JSON reading.
  const std::string went_up = "\"to\":\"" + std::string(APP_VERSION) + "\"";
  // The writer stored the target version as "to", so finding the running APP_VERSION there means
  // the last attempt raised the version.
  if (text->find(went_up) != std::string::npos) {
    app_log("update: actualización anterior aplicada correctamente (ahora " +
            std::string(APP_VERSION) + ")");
  } else {
    app_log("update: un intento de actualización NO subió la versión (sigo en " +
            std::string(APP_VERSION) + "); se reintentará");
  }
  // Deleted after either message, so each attempt is reported once.
  std::remove(path.c_str());
}

asio::awaitable<void> updater_task(SharedPageState /*state*/, UpdaterOptions options) {
  // The exit path installs with the same parameters as this task.
  use_updater_options(options);

  const std::string state_dir = updates_dir(options.client);
  auto report = [state_dir] { report_previous_update(state_dir); };
  try {
    co_await run_blocking(std::move(report));
  } catch (const std::exception&) {
    // Reported by the pool already; the report never stops the task.
  }

  co_await sleep_for(options.first_check_delay);
  // Starts at the maximum so that the first tick with an identifier checks at once.
  std::uint64_t since_check = std::numeric_limits<std::uint64_t>::max();

  for (;;) {
    std::optional<std::string> id;
    auto read_id = [path = options.machine_id_path] { return installation_id(path); };
    try {
      id = co_await run_blocking(std::move(read_id));
    } catch (const std::exception&) {
    }

    if (id) {
      UPDATE_INSTALL_ID.set(*id);

      if (since_check >= check_interval_secs(options.unix_clock(), options)) {
        since_check = 0;
        // A downloaded update is never fetched again while it waits.
        const bool waiting = UPDATE_OFFER.with([](const auto& slot) { return slot.has_value(); });
        if (!waiting) {
          auto job = [id = *id, client = options.client] { return check_and_download(id, client); };
          try {
            Result<PendingUpdate> got = co_await run_blocking(std::move(job));
            if (got) {
              const std::string version = got->offer.version;
              // Pending before the line: a quit that follows the line must find it.
              UPDATE_OFFER.set(std::move(*got));
              options.log("update: " + version +
                          " descargada y verificada; se aplicará al cerrar o en bandeja");
            } else if (got.error().text() != UP_TO_DATE) {
              options.log("update: comprobación fallida (se reintenta luego): " +
                          got.error().text());
            }
          } catch (const std::exception&) {
          }
        }
      }

      // The slot is read again after the check, so an update downloaded on this tick can be
      // installed on the same tick.
      const std::optional<bool> mandatory = UPDATE_OFFER.with([](const auto& slot) {
        return slot ? std::optional(slot->offer.mandatory) : std::nullopt;
      });
      if (mandatory && install_gate_open(*mandatory, options)) {
        auto install = [id = *id, options] { return reconfirm_and_install(id, options); };
        bool launched = false;
        try {
          launched = co_await run_blocking(std::move(install));
        } catch (const std::exception&) {
        }
        if (launched) {
          options.log("update: instalador lanzado (inactivo); saliendo para actualizar");
          // The next line is reached only when exit_process returns, as a replaced one may, and
          // the task then ends.
          options.exit_process(0);
          co_return;
        }
      }
    }

    if (options.wait_tick) {
      co_await options.wait_tick();
    } else {
      co_await sleep_for(options.tick);
    }
    // The counter grows by tick_secs, not by measured time, so a slow tick or a stepped test
    // counts as one full tick.
    since_check = saturating_add(since_check, options.tick_secs);
  }
}

}  // namespace tarvellon
