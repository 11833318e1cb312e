/*
 * Reads and writes the user's settings as key=value lines and serialises every save under one
 * process-wide mutex. Loading reads config.ini once and keeps its text only when the file is
 * regular, readable and valid UTF-8. Each recognised line is applied over a default UserConfig,
 * and unknown keys and lines without '=' are skipped. apply_setting handles single changes from
 * the page and refuses values that could break the one-setting-per-line format. save_config and
 * update_config both take settings_lock before reading, so a save judges the same read its change
 * started from, and a file that does not load is moved to config.ini.bak before it is replaced.
 */
#include "host/config.hpp"

#include <algorithm>
#include <mutex>

#include "base/utf8.hpp"
#include "host/data_file.hpp"
#include "host/json_text.hpp"
#include "host/log.hpp"
#include "platform/paths.hpp"

namespace tarvellon {

namespace {

// Removes every leading '#', so "##D7E344" becomes "D7E344"; a value made only of '#' gives an
// empty string.
std::string strip_leading_hashes(std::string_view value) {
  std::size_t n = value.find_first_not_of('#');
  return n == std::string_view::npos ? std::string() : std::string(value.substr(n));
}

// The boolean field a key names, or nullptr.
bool* bool_field(UserConfig& config, std::string_view key) {
  if (key == "start_with_windows") return &config.start_with_windows;
  if (key == "start_hidden") return &config.start_hidden;
  if (key == "close_to_tray") return &config.close_to_tray;
  if (key == "auto_attach") return &config.auto_attach;
  if (key == "notifications") return &config.notifications;
  if (key == "encryption") return &config.encryption;
  // Unknown keys give nullptr, so callers fall through to their remaining branches.
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void apply_line(UserConfig& config, std::string_view key, std::string_view value) {
  // Keys match exactly, case included, after trimming; an empty server or language leaves the
  // current value in place rather than clearing it.
  if (key == "server") {
    if (!value.empty()) config.server = std::string(value);
  } else if (key == "servers") {
    // A later servers= line replaces the list rather than adding to it.
    config.servers.clear();
    std::size_t start = 0;
    while (true) {
      std::size_t bar = value.find('|', start);
      // Splits on '|' and trims each piece, skipping empty ones: " a| |b" gives ["a","b"]; when no
      // bar is left, substr with npos takes the rest.
      std::string_view piece = trim_unicode_space(
          value.substr(start, bar == std::string_view::npos ? bar : bar - start));
      if (!piece.empty()) config.servers.emplace_back(piece);
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
  } else if (bool* field = bool_field(config, key)) {
    *field = parse_bool(value);
  } else if (key == "language") {
    if (!value.empty()) config.language = std::string(value);
  } else if (key == "accent") {
    if (!value.empty()) config.accent = strip_leading_hashes(value);
  }
}

// Every save and every load-modify-save of the settings, in this process, one at a time.
std::mutex& settings_lock() {
  // A function-local static exists on first use, whatever the order of static initialisation.
  static std::mutex lock;
  return lock;
}
// The reason of the last failed save, so a failure that repeats is logged once; guarded by
// settings_lock().
std::string& last_save_failure() {
  static std::string reason;
  return reason;
}

// The file's text when it loads; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> loadable_text(const DataFileRead& file) {
  if (file.state != DataFileRead::State::read || !is_valid_utf8(file.bytes)) return std::nullopt;
  return file.bytes;
}

bool has_line_break_or_nul(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end the view at it.
  return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Declared ahead because its definition sits in the later anonymous namespace, after load_config
// uses it.
UserConfig config_from_text(std::string_view text);

// The settings in `file` over the defaults.
UserConfig config_from_file(const DataFileRead& file) {
  auto text = loadable_text(file);
  return text ? config_from_text(*text) : UserConfig{};
}

// Saves `config` over the file whose read is `current` (read under the same lock).
Status save_locked(const UserConfig& config, const std::string& path, const DataFileRead& current) {
  // An immediately invoked lambda, so every early return still passes through the failure logging
  // below.
  Status saved = [&]() -> Status {
    // Out of descriptors or memory, the file there was never seen: it may hold everything.
    if (current.state == DataFileRead::State::busy)
      return Error(current.error).context("config.ini no se pudo leer");
    // A file that did not load (a stray byte, a folder, no permission) is the user's only copy
    // of what it held: it is kept beside the new one, never replaced.
    if (current.state != DataFileRead::State::missing && !loadable_text(current)) {
      // When the move aside fails nothing is written, so the unreadable file stays where it was.
      if (auto moved = move_data_file_aside(path, path + ".bak"); !moved.ok())
        return std::move(moved).error().context("config.ini.bak");
      app_log("configuración: config.ini no se podía leer (" +
              (current.error.empty() ? std::string("no es UTF-8") : current.error) +
              "); se conserva como config.ini.bak");
    }
    // A missing file comes straight here; a busy read never does.
    return replace_data_file(path, path + ".tmp", config_file_text(config), 0644);
  }();
  std::string& last = last_save_failure();
  // Logs only when the error text differs from the last one; a success clears it, so the same
  // failure after a success is logged again.
  if (saved.ok()) {
    last.clear();
  } else if (saved.error().text() != last) {
    last = saved.error().text();
    app_log("configuración: no se pudo guardar config.ini: " + last);
  }
  return saved;
}

// Both "1" and "0" are values parse_bool reads back as written.
const char* flag(bool on) {
  return on ? "1" : "0";
}

}  // namespace

bool parse_bool(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  // Exact and case-sensitive after trimming: "Yes" or "TRUE" read as false, as does anything not
  // listed.
  return t == "1" || t == "si" || t == "s\xC3\xAD" || t == "on" || t == "yes" || t == "true";
}

std::optional<std::string> config_path() {
  auto dir = platform::program_data_dir();
  // The data folder is created before the path is returned; if either step fails the result is
  // nullopt, which callers treat as no file.
  if (!dir || !platform::make_private_dir(*dir)) return std::nullopt;
  return *dir + "/config.ini";
}

UserConfig load_config() {
  auto path = config_path();
  // Without a data folder the defaults are returned and nothing is read.
  if (!path) return UserConfig{};
  return config_from_file(read_data_file(*path));
}

namespace {

UserConfig config_from_text(std::string_view text) {
  UserConfig config;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trim_unicode_space(rest.substr(0, nl));
    // The last line needs no newline: npos leaves an empty rest and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' splits, so "accent=a=b" gives key accent and value "a=b".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    apply_line(config, trim_unicode_space(line.substr(0, eq)),
               trim_unicode_space(line.substr(eq + 1)));
  }

  // A non-empty current server missing from the list goes to its front: server=b with servers=a|c
  // gives b|a|c.
  if (!config.server.empty() && !contains(config.servers, config.server)) {
    prepend_server(config, config.server);
  }
  // A file listing more than MAX_KNOWN_SERVERS keeps only the first, most recent, entries.
  if (config.servers.size() > MAX_KNOWN_SERVERS) config.servers.resize(MAX_KNOWN_SERVERS);
  return config;
}

}  // namespace

bool apply_setting(UserConfig& config, std::string_view key, std::string_view value) {
  // The file has one setting per line: a value must never start another.
  if (has_line_break_or_nul(value)) return false;
  // Text keys use the trimmed value; bool keys get the raw value, which parse_bool trims itself.
  std::string_view v = trim_unicode_space(value);
  if (key == "server") {
    // An empty server changes nothing yet still returns true.
    if (!v.empty()) {
      config.server = std::string(v);
      // A server already known becomes current but keeps its place in the list.
      if (!contains(config.servers, v)) prepend_server(config, std::string(v));
    }
    return true;
  }
  if (key == "forgetServer") {
    // Removes every entry equal to the trimmed value, leaves the current server untouched, and
    // returns true even when nothing matched.
    std::erase(config.servers, v);
    return true;
  }
  if (key == "language") {
    // Unlike server, an empty language or accent is refused.
    if (v.empty()) return false;
    config.language = std::string(v);
    return true;
  }
  if (key == "accent") {
    if (v.empty()) return false;
    config.accent = strip_leading_hashes(v);
    return true;
  }
  if (bool* field = bool_field(config, key)) {
    *field = parse_bool(value);
    return true;
  }
  // Unknown keys are refused, "servers" included, so the page cannot replace the whole list.
  return false;
}

void prepend_server(UserConfig& config, std::string address) {
  // With 20 entries already, the new one goes first and the 21st, the oldest, is dropped.
  config.servers.insert(config.servers.begin(), std::move(address));
  if (config.servers.size() > MAX_KNOWN_SERVERS) config.servers.resize(MAX_KNOWN_SERVERS);
}

std::string config_file_text(const UserConfig& config) {
  std::string servers;
  for (std::size_t i = 0; i < config.servers.size(); ++i) {
    if (i != 0) servers += '|';
    servers += config.servers[i];
  }
  // A leading '#' line, which config_from_text skips on load.
  std::string out = "# Tarvellon \xE2\x80\x94 configuraci\xC3\xB3n del usuario\n";
  // Each field goes on its own line under the key apply_line reads it from.
  out += "server=" + config.server + "\n";
  out += "servers=" + servers + "\n";
  out += std::string("start_with_windows=") + flag(config.start_with_windows) + "\n";
  out += std::string("start_hidden=") + flag(config.start_hidden) + "\n";
  out += std::string("close_to_tray=") + flag(config.close_to_tray) + "\n";
  out += std::string("auto_attach=") + flag(config.auto_attach) + "\n";
  out += std::string("notifications=") + flag(config.notifications) + "\n";
  out += "language=" + config.language + "\n";
  out += "accent=" + config.accent + "\n";
  out += std::string("encryption=") + flag(config.encryption) + "\n";
  return out;
}

Status save_config(const UserConfig& config) {
  // Held across the read and the write, so a concurrent update_config cannot save in between.
  std::lock_guard guard(settings_lock());
  auto path = config_path();
  // No data folder counts as success with nothing written.
  if (!path) return {};
  // The current file is read under the lock so save_locked can decide whether to keep it as .bak.
  return save_locked(config, *path, read_data_file(*path));
}

ConfigUpdate update_config(const std::function<bool(UserConfig&)>& change) {
  std::lock_guard guard(settings_lock());
  ConfigUpdate out;
  auto path = config_path();
  // Read once: what the change starts from is what the save judges.
  const DataFileRead current = path ? read_data_file(*path) : DataFileRead{};
  // A file that does not load gives the defaults to change, and the save then sets the old file
  // aside.
  out.config = config_from_file(current);
  out.changed = change(out.config);
  // Without a data folder the change stays in memory only and saved stays success.
  if (out.changed && path) out.saved = save_locked(out.config, *path, current);
  return out;
}

std::string config_json(const UserConfig& config) {
  // Keys are camelCase for the page, and every string goes through json_quote so quotes and
  // control bytes are escaped.
  std::string out = "{\"server\":" + json_quote(config.server) + ",\"servers\":[";
  for (std::size_t i = 0; i < config.servers.size(); ++i) {
    if (i != 0) out += ',';
    out += json_quote(config.servers[i]);
  }
  out += "],\"startWithWindows\":";
  out += json_bool(config.start_with_windows);
  out += ",\"startHidden\":";
  out += json_bool(config.start_hidden);
  out += ",\"closeToTray\":";
  out += json_bool(config.close_to_tray);
  out += ",\"autoAttach\":";
  out += json_bool(config.auto_attach);
  out += ",\"notifications\":";
  out += json_bool(config.notifications);
  out += ",\"language\":" + json_quote(config.language);
  out += ",\"accent\":" + json_quote(config.accent);
  out += ",\"encryption\":";
  out += json_bool(config.encryption);
  out += '}';
  return out;
}

}  // namespace tarvellon
