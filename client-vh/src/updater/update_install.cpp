/*
 * Re-checks a downloaded update and hands it to an installer, for both the update task and the
 * user's exit path. Both routes go through apply_pending_update. It takes the offer out of
 * UPDATE_OFFER under its lock, asks the service again and re-hashes the file. Only then does it
 * record the attempt with write_update_state and start run_installer. The exit path has no options
 * of its own, so use_updater_options stores the task's copy in EXIT_PATH_OPTIONS, and default
 * options are used when none was stored.
 */
#include "updater/update_install.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/log.hpp"
#include "host/shared_state.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "update/check.hpp"
#include "update/file_hash.hpp"
#include "update/updates_dir.hpp"
#include "updater/update_files.hpp"
#include "updater/update_offer.hpp"

namespace tarvellon {

namespace {

// Allocated with new and never destroyed, so it is still readable while the process ends; it stays
// empty until use_updater_options runs.
Locked<std::shared_ptr<const UpdaterOptions>>& EXIT_PATH_OPTIONS =
    *new Locked<std::shared_ptr<const UpdaterOptions>>();

void discard_file(const std::string& path) {
  std::remove(path.c_str());
}

}  // namespace

std::optional<std::uint64_t> system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The sign is tested on the raw duration, so a clock before 1970 gives no value rather than a
  // huge one from the unsigned cast.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

void exit_process_now(int code) {
  std::fflush(stdout);
  // _Exit skips atexit handlers and static destructors, so standard output is flushed first or its
  // buffered lines would be lost.
  std::_Exit(code);
}

void use_updater_options(UpdaterOptions options) {
  EXIT_PATH_OPTIONS.set(std::make_shared<const UpdaterOptions>(std::move(options)));
}

void write_update_state(const std::string& version, const UpdaterOptions& options) {
  const std::string dir = updates_dir(options.client);
  (void)platform::make_dirs(dir);
  // Without a clock reading, the time is written as 0.
  const std::uint64_t at = options.unix_clock().value_or(0);
  // The versions go in as they are: the reader only looks for the "to" text.
  const std::string text = "{\"from\":\"" + std::string(APP_VERSION) + "\",\"to\":\"" + version +
                           "\",\"at\":" + std::to_string(at) + "}";
  (void)write_whole_file(dir + "/" + UPDATE_STATE_FILE, text);
}

Status run_installer(const std::string& installer_path, const UpdaterOptions& options) {
  struct stat st {};
  // Keeps the existing permission bits and adds only the owner's execute bit; a failed stat or
  // chmod is ignored, and the spawn reports the outcome.
  if (::stat(installer_path.c_str(), &st) == 0) {
    (void)::chmod(installer_path.c_str(), (st.st_mode & 07777) | S_IXUSR);
  }
  const std::string log_arg = "/LOG=" + updates_dir(options.client) + "/" + INSTALL_LOG_FILE;
  return platform::spawn_detached(installer_path, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                   "/CLOSEAPPLICATIONS", log_arg});
}

bool apply_pending_update(const std::string& install_id, const UpdaterOptions& options) {
  // Taken out under the lock: of the task and the exit path, exactly one gets it.
  std::optional<PendingUpdate> pending = UPDATE_OFFER.take();
  if (!pending) return false;
  const std::string& version = pending->offer.version;

  // Asked again at install time so that an offer withdrawn since the download is not installed; a
  // failed request puts the update back for a later try.
  auto offered = check_update(install_id, options.client);
  if (!offered) {
    app_log("update: no se pudo re-confirmar " + version +
            ", se pospone: " + offered.error().text());
    UPDATE_OFFER.set(std::move(pending));
    return false;
  }
  if (!*offered || (*offered)->version != version) {
    app_log("update: " + version + " ya no se ofrece (apagada); descartada, no se instala");
    discard_file(pending->installer_path);
    return false;
  }
  auto digest = file_sha256_hex(pending->installer_path);
  if (!digest || *digest != pending->offer.sha256) {
    app_log("update: el fichero descargado ya no verifica; descartado");
    discard_file(pending->installer_path);
    return false;
  }
  write_update_state(version, options);
  app_log("update: lanzando instalador de " + version);
  if (Status started = run_installer(pending->installer_path, options); !started) {
    // The update is dropped, not put back: the same file is tried again only when the next
    // check offers it, not at every tick.
    app_log("update: no se pudo iniciar el instalador: " + started.error().text());
    // Nothing ran, so there is no attempt for the next start to report.
    std::remove((updates_dir(options.client) + "/" + UPDATE_STATE_FILE).c_str());
    return false;
  }
  return true;
}

bool reconfirm_and_install(std::string install_id, const UpdaterOptions& options) {
  return apply_pending_update(install_id, options);
}

void apply_pending_update_at_exit() {
  std::optional<std::string> id = UPDATE_INSTALL_ID.get();
  if (!id) return;
  std::shared_ptr<const UpdaterOptions> options = EXIT_PATH_OPTIONS.get();
  if (!options) options = std::make_shared<const UpdaterOptions>();
  (void)apply_pending_update(*id, *options);
}

}  // namespace tarvellon
