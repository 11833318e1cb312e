#include "host/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/paths.hpp"

namespace tarvellon {

namespace {
std::mutex recent_mutex;
std::deque<std::string> recent_lines;  // RECENT_LOG

void write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

std::string format_log_line(std::int64_t unix_ms, std::string_view text) {
  if (unix_ms < 0) unix_ms = 0;
  std::int64_t s = unix_ms / 1000;
  std::int64_t d = s % 86400;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03dZ ", static_cast<int>(d / 3600),
                static_cast<int>((d / 60) % 60), static_cast<int>(d % 60),
                static_cast<int>(unix_ms % 1000));
  std::string line(stamp);
  line.append(text);
  return line;
}

std::string log_file_path() {
  if (auto dir = platform::program_data_dir(); dir && platform::make_dirs(*dir)) {
    return *dir + "/" + LOG_FILE_NAME;
  }
  if (auto exe_dir = platform::executable_dir()) return *exe_dir + "/" + LOG_FILE_NAME;
  return {};
}

void app_log(std::string text) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line =
      format_log_line(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), text);
  std::string with_newline = line + "\n";

  write_all(STDOUT_FILENO, with_newline);

  // One open, one append write, one close per line: lines of different threads never mix.
  if (std::string path = log_file_path(); !path.empty()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, with_newline);
      ::close(fd);
    }
  }

  std::lock_guard lock(recent_mutex);
  if (recent_lines.size() >= RECENT_LOG_LINES) recent_lines.pop_front();
  recent_lines.push_back(std::move(line));
}

std::vector<std::string> recent_log() {
  std::lock_guard lock(recent_mutex);
  return {recent_lines.begin(), recent_lines.end()};
}

PeerLogLimiter::PeerLogLimiter(Sink sink, Clock now)
    : sink_(std::move(sink)), now_(std::move(now)) {}

std::vector<std::string> PeerLogLimiter::take_summaries(std::chrono::steady_clock::time_point now,
                                                        bool all) {
  std::vector<std::string> out;
  for (auto& [key, kind] : kinds_) {
    if (kind.held == 0) continue;
    if (!all && now - kind.window_start < PEER_LOG_WINDOW) continue;
    out.push_back(std::move(kind.last_held) + " (" + std::to_string(kind.held) + " more)");
    kind.held = 0;
    kind.last_held.clear();
  }
  return out;
}

void PeerLogLimiter::log(std::string_view key, std::string text) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    lines = take_summaries(now, false);
    if (now - total_start_ >= PEER_LOG_WINDOW) {
      total_start_ = now;
      total_shown_ = 0;
    }
    auto it = kinds_.find(key);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(key), Kind{now, 0, 0, {}}).first;
    Kind& kind = it->second;
    if (now - kind.window_start >= PEER_LOG_WINDOW) {
      kind.window_start = now;
      kind.shown = 0;
    }
    if (kind.shown < PEER_LOG_BURST && total_shown_ < PEER_LOG_TOTAL) {
      ++kind.shown;
      ++total_shown_;
      lines.push_back(std::move(text));
    } else {
      ++kind.held;
      kind.last_held = std::move(text);
    }
  }
  // Written outside the lock: the sink opens a file per line.
  for (std::string& line : lines) sink_(std::move(line));
}

void PeerLogLimiter::flush() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    lines = take_summaries(now_(), true);
    // The next peer starts with a whole allowance.
    kinds_.clear();
    total_shown_ = 0;
  }
  for (std::string& line : lines) sink_(std::move(line));
}

namespace {
PeerLogLimiter& peer_limiter() {
  static PeerLogLimiter& limiter = *new PeerLogLimiter();  // lives past static destruction
  return limiter;
}
}  // namespace

void peer_log(std::string_view key, std::string text) {
  peer_limiter().log(key, std::move(text));
}

void flush_peer_log() {
  peer_limiter().flush();
}

}  // namespace tarvellon
