/*
 * Decides whether connections to local ports come from this process's effective user, or root when
 * allowed, using the platform's socket-owner lookups, and writes rate-limited refusal lines.
 * peers_are_own asks for all owners in one call, then sorts each into accepted, foreign (logged by
 * uid) or unknown (logged under the empty key). RefusalLog keeps one timestamp per key under its
 * lock. Each owner lookup here is followed by note_owner_source.
 */
#include "host/peer_account.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "host/log.hpp"
#include "platform/peer_owner.hpp"

namespace tarvellon {

RefusalLog::RefusalLog(std::string server, Sink sink, Clock now)
    : server_(std::move(server)), sink_(std::move(sink)), now_(std::move(now)) {
  // A null sink falls back to app_log, so the default argument writes to the process log.
  if (!sink_) sink_ = app_log;
}

bool RefusalLog::due(std::optional<std::uint32_t> key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Accounts not seen for a whole interval are forgotten, so the map stays as small as the set
  // of accounts refused lately.
  std::erase_if(last_,
                [&](const auto& entry) { return now - entry.second >= REFUSAL_LOG_INTERVAL; });
  // try_emplace leaves an existing entry as it is, so a key seen within the interval returns
  // false: uid 1001 refused at 0 s and 30 s logs once; at 60 s its entry has been erased and it
  // logs again.
  return last_.try_emplace(key, now).second;
}

void RefusalLog::foreign(std::uint32_t uid) {
  if (due(uid))
    sink_(server_ + ": conexión de otra cuenta rechazada (uid " + std::to_string(uid) + ")");
}

void RefusalLog::unknown(const std::string& reason) {
  if (due(std::nullopt))
    sink_(server_ + ": conexión rechazada: no se sabe de qué cuenta es (" + reason + ")");
}

namespace {

// Says once that the owners come from /proc: every refusal or acceptance from then on rests on it.
void note_owner_source() {
  static std::atomic<bool> said{false};
  // The relaxed check skips the lookup once said; exchange lets only one racing thread write the
  // line.
  if (said.load(std::memory_order_relaxed)) return;
  const auto why = platform::sock_diag_missing();
  if (why && !said.exchange(true))
    app_log("el diagnóstico de sockets del núcleo no está disponible (" + *why +
            "); se consulta /proc/net/tcp");
}

}  // namespace

bool peer_is_own(int fd, AlsoAccepted also, RefusalLog& log) {
  const int fds[] = {fd};
  return peers_are_own(fds, also, log).front();
}

std::vector<bool> peers_are_own(std::span<const int> fds, AlsoAccepted also, RefusalLog& log) {
  const std::vector<Result<std::uint32_t>> owners = platform::peer_owners(fds);
  note_owner_source();
  const std::uint32_t self = ::geteuid();
  std::vector<bool> own;
  own.reserve(owners.size());
  for (const Result<std::uint32_t>& owner : owners) {
    if (!owner) {
      log.unknown(owner.error().text());
      own.push_back(false);
    } else if (*owner == self || (also == AlsoAccepted::root && *owner == 0)) {
      own.push_back(true);
    } else {
      log.foreign(*owner);
      own.push_back(false);
    }
  }
  return own;
}

std::optional<std::uint32_t> foreign_listener(std::uint16_t port) {
  const auto owner = platform::listener_owner(port);
  note_owner_source();
  // Nothing on a failed lookup, on no listener, or when the listener is this user's.
  if (!owner || !*owner || **owner == ::geteuid()) return std::nullopt;
  return **owner;
}

std::string port_holder_text(std::uint16_t port, std::uint32_t uid) {
  return "el puerto " + std::to_string(port) + " lo tiene la cuenta uid " + std::to_string(uid);
}

std::optional<std::string> port_holder_text(platform::Loopback at, std::uint16_t port) {
  const auto holder = platform::port_holder(at, port);
  note_owner_source();
  if (!holder || !*holder) return std::nullopt;
  std::string text = port_holder_text(port, (*holder)->uid);
  if (!(*holder)->listening) text += ", sin escuchar en él";
  return text;
}

std::string port_taken_text(platform::Loopback at, std::uint16_t port) {
  return port_holder_text(at, port).value_or("el puerto " + std::to_string(port) +
                                             " lo tiene otro programa");
}

}  // namespace tarvellon
