// The program's one log: a file in the data folder, a copy on standard output and the last lines
// in memory. Callable from any thread; never reports a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvellon {

inline constexpr std::size_t RECENT_LOG_LINES = 60;
inline constexpr const char* LOG_FILE_NAME = "tarvellon-puente.log";
// The log file's bound; the file before it is kept as <name>.1, so the two never hold more than
// twice this.
inline constexpr std::uint64_t LOG_FILE_LIMIT = 10 * 1024 * 1024;
inline constexpr const char* OLD_LOG_SUFFIX = ".1";

// Writes one line "HH:MM:SS.mmmZ text" to standard output, the log file (bounded as BoundedLog
// says, at LOG_FILE_LIMIT) and RECENT_LOG.
void app_log(std::string text);
inline void log_str(std::string_view text) {
  app_log(std::string(text));
}

// The line for `text` at `unix_ms` milliseconds since the epoch (negative clamps to 00:00:00.000Z).
std::string format_log_line(std::int64_t unix_ms, std::string_view text);

// Where the next line goes: <data>/Tarvellon/tarvellon-puente.log (folder created, or narrowed,
// private to this user), else beside the executable; empty when neither can be named.
std::string log_file_path();

// A copy of RECENT_LOG, oldest first, each a complete line without its line feed.
std::vector<std::string> recent_log();

// The log's last lines in memory and its file, which never grows past `file_limit` bytes: before
// a line that would take it past, the file is renamed to <name>.1 (an older one replaced) and a
// new one is started; a single line longer than the limit is cut to it in the file (not in
// memory). The file's size is counted as lines are added (read from the file once, when a path
// is first used), so a line costs no more system calls than the append itself. Callable from any
// thread; never fails.
class BoundedLog {
 public:
  // `file_limit`: at least 1.
  explicit BoundedLog(std::uint64_t file_limit = LOG_FILE_LIMIT) : file_limit_(file_limit) {}

  // Keeps `record` (one log line and its line feed) as the newest of the last lines and appends
  // it to the file at `path` (created 0600; none when `path` is empty). Lines of different
  // threads never mix in the file.
  void write(const std::string& path, std::string record);
  // The last RECENT_LOG_LINES lines, oldest first, without their line feeds.
  std::vector<std::string> recent() const;

 private:
  const std::uint64_t file_limit_;
  mutable std::mutex mu_;
  std::deque<std::string> recent_;
  std::string file_path_;  // the file file_size_ counts
  std::uint64_t file_size_ = 0;
  // Renames done; a writer that opened the file before one reopens it.
  std::atomic<std::uint64_t> renames_{0};
};

// Lines written because of a peer's message are limited so that no peer can grow the log faster
// than a few KB/s: per kind of line at most PEER_LOG_BURST lines in each PEER_LOG_WINDOW, and at
// most PEER_LOG_TOTAL lines of all kinds together; the lines held back are then reported as one
// "<last text held> (N more)" line once the window has passed, whether another line comes or not.
inline constexpr std::chrono::milliseconds PEER_LOG_WINDOW{1000};
inline constexpr std::size_t PEER_LOG_BURST = 5;
inline constexpr std::size_t PEER_LOG_TOTAL = 20;

class PeerLogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string)>;
  // Asked, outside the limiter's lock, to call `write_due` once `due` (on the limiter's clock) has
  // come; the limiter must outlive that call. Asked only when a line is held back and no earlier
  // call is awaited, so lines that pass cost nothing more.
  using Wake = std::function<void(std::chrono::steady_clock::time_point due,
                                  std::function<void()> write_due)>;
  PeerLogLimiter(Sink sink, Clock now, Wake wake);

  // Writes `text` unless its kind (`key`: a constant naming the line's template, never text
  // taken from the peer) or all kinds together are over their share; never fails.
  void log(std::string_view key, std::string text);
  // Writes the "(N more)" line of every kind with lines held back, window passed or not, and
  // starts every allowance afresh.
  void flush();

 private:
  struct Kind {
    std::chrono::steady_clock::time_point window_start{};
    std::size_t shown = 0;
    std::size_t held = 0;
    std::string last_held;
  };
  // The "(N more)" lines due at `now` (all of them with `all`); the caller writes them.
  std::vector<std::string> take_summaries(std::chrono::steady_clock::time_point now, bool all);
  // When the earliest "(N more)" line still held is due; records it as awaited. Empty when none
  // is held or an earlier wake is already awaited.
  std::optional<std::chrono::steady_clock::time_point> next_wake();
  // The wake's call: writes the "(N more)" lines whose window has passed.
  void write_due();

  Sink sink_;
  Clock now_;
  Wake wake_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
  std::chrono::steady_clock::time_point total_start_{};
  std::size_t total_shown_ = 0;
  // The time of the wake awaited; empty when none is.
  std::optional<std::chrono::steady_clock::time_point> wake_at_;
};

// A limiter in front of app_log that lives until the process ends. Its "(N more)" lines are
// written once their window has passed by a thread of the log's own ("registro"), started the
// first time a line is held back and asleep while nothing is; should that thread fail to start,
// they wait for the next line or flush. Never fails.
PeerLogLimiter& new_lasting_peer_limiter();

// The process-wide limiter in front of app_log for lines a peer's message causes. Never fails.
void peer_log(std::string_view key, std::string text);
// Writes the held-back counts of peer_log now and starts its allowances afresh (at the end of a
// peer's session). Never fails.
void flush_peer_log();
// Writes the held-back counts of every limiter new_lasting_peer_limiter made (peer_log's, the
// notes'), window passed or not: for each way out of the process, whose end the log's thread and
// its timers do not outlive. Never fails.
void flush_held_log_counts();

}  // namespace tarvellon
