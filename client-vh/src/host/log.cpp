#include "host/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "host/data_file.hpp"
#include "host/runtime.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tarvellon {

namespace {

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

platform::UniqueFd open_log_file(const std::string& path) {
  return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

BoundedLog& process_log() {
  static BoundedLog& log = *new BoundedLog();  // lives past static destruction
  return log;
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
  // It holds the phone's address: the folder is the user's alone.
  if (auto dir = platform::program_data_dir(); dir && platform::make_private_dir(*dir)) {
    return *dir + "/" + LOG_FILE_NAME;
  }
  if (auto exe_dir = platform::executable_dir()) return *exe_dir + "/" + LOG_FILE_NAME;
  return {};
}

void BoundedLog::write(const std::string& path, std::string record) {
  std::string line(record, 0, record.size() - 1);
  if (record.size() > file_limit_) {
    record.resize(file_limit_);
    record.back() = '\n';
  }
  // Opened before the lock is taken, so that writers wait on each other for the count alone; a
  // rename in between is seen through the count of renames.
  const std::uint64_t renames = renames_.load(std::memory_order_acquire);
  platform::UniqueFd fd = path.empty() ? platform::UniqueFd() : open_log_file(path);
  {
    std::lock_guard lock(mu_);
    if (recent_.size() >= RECENT_LOG_LINES) recent_.pop_front();
    recent_.push_back(std::move(line));
    if (fd.valid() && path != file_path_) {
      // A file this process has not written yet: what an earlier run left counts too, and an
      // older file's wider mode is narrowed.
      struct stat st {};
      file_size_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
      file_path_ = path;
    } else if (fd.valid() && renames != renames_.load(std::memory_order_relaxed)) {
      fd = open_log_file(path);
    }
    if (fd.valid() && file_size_ + record.size() > file_limit_) {
      // Lines already counted for the old file still land in it: their writers opened it.
      if (move_data_file_aside(path, path + OLD_LOG_SUFFIX).ok()) {
        renames_.fetch_add(1, std::memory_order_release);
        file_size_ = 0;
        fd = open_log_file(path);
      } else {
        // The line is lost for the file rather than the bound; the next one measures it anew.
        fd.reset();
        file_path_.clear();
      }
    }
    if (fd.valid()) file_size_ += record.size();
  }
  // One append write per line: lines of different threads never mix.
  if (fd.valid()) write_all(fd.get(), record);
}

std::vector<std::string> BoundedLog::recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

void app_log(std::string text) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string record =
      format_log_line(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), text);
  record += '\n';
  write_all(STDOUT_FILENO, record);
  process_log().write(log_file_path(), std::move(record));
}

std::vector<std::string> recent_log() {
  return process_log().recent();
}

PeerLogLimiter::PeerLogLimiter(Sink sink, Clock now, Wake wake)
    : sink_(std::move(sink)), now_(std::move(now)), wake_(std::move(wake)) {}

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

std::optional<std::chrono::steady_clock::time_point> PeerLogLimiter::next_wake() {
  std::optional<std::chrono::steady_clock::time_point> due;
  for (const auto& [key, kind] : kinds_) {
    if (kind.held != 0 && (!due || kind.window_start + PEER_LOG_WINDOW < *due))
      due = kind.window_start + PEER_LOG_WINDOW;
  }
  // A wake awaited at or before it writes it, or asks for it in its turn.
  if (!due || (wake_at_ && *wake_at_ <= *due)) return std::nullopt;
  wake_at_ = due;
  return due;
}

void PeerLogLimiter::log(std::string_view key, std::string text) {
  std::vector<std::string> lines;
  std::optional<std::chrono::steady_clock::time_point> wake;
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
      // The count must not wait for a line that may never come.
      if (kind.held == 1) wake = next_wake();
    }
  }
  // Written outside the lock: the sink opens a file per line.
  for (std::string& line : lines) sink_(std::move(line));
  if (wake) wake_(*wake, [this] { write_due(); });
}

void PeerLogLimiter::write_due() {
  std::vector<std::string> lines;
  std::optional<std::chrono::steady_clock::time_point> wake;
  {
    std::lock_guard lock(mu_);
    wake_at_.reset();
    lines = take_summaries(now_(), false);
    wake = next_wake();
  }
  for (std::string& line : lines) sink_(std::move(line));
  if (wake) wake_(*wake, [this] { write_due(); });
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

// Runs `fn` at `due` on the log's own thread, started on first use; nothing when it cannot start.
void call_on_log_thread_at(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
  static SideThread* const thread = []() -> SideThread* {
    try {
      return new SideThread("registro");  // lives past static destruction
    } catch (const std::system_error&) {
      return nullptr;
    }
  }();
  if (thread == nullptr) return;
  auto timer = std::make_shared<asio::steady_timer>(thread->executor(), due);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

// Every limiter of new_lasting_peer_limiter, for flush_held_log_counts.
struct LastingLimiters {
  std::mutex mu;
  std::vector<PeerLogLimiter*> all;
};

LastingLimiters& lasting_limiters() {
  static LastingLimiters& limiters = *new LastingLimiters();  // lives past static destruction
  return limiters;
}

PeerLogLimiter& peer_limiter() {
  static PeerLogLimiter& limiter = new_lasting_peer_limiter();
  return limiter;
}

}  // namespace

PeerLogLimiter& new_lasting_peer_limiter() {
  // Never destroyed: the log's thread may call it at any time.
  auto* limiter =
      new PeerLogLimiter(app_log, std::chrono::steady_clock::now, call_on_log_thread_at);
  LastingLimiters& lasting = lasting_limiters();
  std::lock_guard lock(lasting.mu);
  lasting.all.push_back(limiter);
  return *limiter;
}

void peer_log(std::string_view key, std::string text) {
  peer_limiter().log(key, std::move(text));
}

void flush_peer_log() {
  peer_limiter().flush();
}

void flush_held_log_counts() {
  std::vector<PeerLogLimiter*> all;
  {
    LastingLimiters& lasting = lasting_limiters();
    std::lock_guard lock(lasting.mu);
    all = lasting.all;
  }
  // Outside the list's lock: each flush writes its lines.
  for (PeerLogLimiter* limiter : all) limiter->flush();
}

}  // namespace tarvellon
