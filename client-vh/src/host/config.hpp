// The user's settings: the record, its config.ini file in the data folder and its JSON form for
// the page. No cache: every reader loads a fresh record.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarvellon {

// The server used until the user names another one.
inline constexpr std::string_view DEFAULT_SERVER = "192.168.1.50:7575";

// How many known servers are kept, most recent first. A user moves between a handful of phones;
// twenty keeps every realistic history while the file, every save and the page's list stay small.
inline constexpr std::size_t MAX_KNOWN_SERVERS = 20;

struct UserConfig {
  std::string server{DEFAULT_SERVER};
  std::vector<std::string> servers{std::string(DEFAULT_SERVER)};  // most recent first
  bool start_with_windows = false;
  bool start_hidden = false;
  bool close_to_tray = true;
  bool auto_attach = true;
  bool notifications = true;
  std::string language = "es";
  std::string accent = "D7E344";  // hex digits without '#', not validated
  bool encryption = true;

  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// <data folder>/Tarvellon/config.ini, the folder created; nullopt when there is no data folder or
// it cannot be made.
std::optional<std::string> config_path();

// The settings from config.ini over the defaults; never fails (defaults when the file is missing,
// cannot be read for any reason or is not UTF-8).
UserConfig load_config();

// Applies one setting sent by the page; false when the key is not accepted or the value holds a
// line feed, carriage return or NUL (nothing changed then).
bool apply_setting(UserConfig& config, std::string_view key, std::string_view value);

// Puts `address` at the front of the known servers, dropping the oldest beyond
// MAX_KNOWN_SERVERS; never fails.
void prepend_server(UserConfig& config, std::string address);

// The exact text save_config writes.
std::string config_file_text(const UserConfig& config);

// Replaces config.ini whole and atomically (config.ini.tmp renamed over it); a file there that
// does not load is first kept as config.ini.bak. Serialised with update_config. Error: the I/O
// error text (also logged, once until a save succeeds); success when there is no data folder.
Status save_config(const UserConfig& config);

// Outcome of update_config.
struct ConfigUpdate {
  UserConfig config;     // the record after the change
  bool changed = false;  // what the change returned
  Status saved;          // the save's outcome; success when nothing was saved
};

// The one serialised load-modify-save of the settings: under the process-wide settings lock,
// loads config.ini, calls `change` on the record and, when it returns true, saves it. `change`
// must not call the settings functions itself. Never fails: the save's error is in `saved`.
ConfigUpdate update_config(const std::function<bool(UserConfig&)>& change);

// The page's JSON object for the settings; never fails.
std::string config_json(const UserConfig& config);

// True for "1", "si", "sí", "on", "yes", "true" (after trimming, exact case); never fails.
bool parse_bool(std::string_view text);

}  // namespace tarvellon
