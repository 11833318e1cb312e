// relay-probe: the measuring half of scripts/bench.
//
//   relay-probe now                      CLOCK_MONOTONIC in ns
//   relay-probe ports                    a free port P whose P+1 is free too, then three more
//   relay-probe baseline --rate HZ --warmup S --seconds S [--noise]
//       The reference path: this process plays the phone (sends report-sized messages at HZ) and
//       the USB/IP host (receives and resubmits), and a forwarder child process (this program,
//       "forward") relays between them over two loopback TCP connections, with the message sizes
//       and the IN-transfer flow control of the real relay. Prints one line of key=value figures.
//   relay-probe match --sends FILE --reports DIR --from NS --to NS [--times FILE]
//       Matches the simulated phone's send stamps with the USB/IP host's receive stamps, report
//       by report, and prints one line of key=value figures (latencies and counts). --times
//       writes the send and receive stamps of every matched report of the window, one report a
//       line, to line slow reports up with a trace of the same run.
//
// Every timestamp is CLOCK_MONOTONIC, as the simulator and the host tool take theirs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "phone_sim/controller.hpp"
#include "wire/frame.hpp"
#include "wire/messages.hpp"

namespace {

using json = nlohmann::json;
using u64 = std::uint64_t;
namespace wire = tarvellon::wire;
namespace phonesim = tarvellon::phonesim;

u64 now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1'000'000'000u + static_cast<u64>(ts.tv_nsec);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay-probe: %s%s%s\n", what.c_str(), errno != 0 ? ": " : "",
               errno != 0 ? std::strerror(errno) : "");
  std::exit(1);
}

// ---- sockets ------------------------------------------------------------------------------

int listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 4) != 0) die("listen");
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("getsockname");
  return ntohs(a.sin_port);
}

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  no_delay(fd);
  return fd;
}

int accept_one(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die("accept");
  no_delay(fd);
  return fd;
}

// False on end of stream or error.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}
void put64(std::uint8_t* p, u64 v) {
  std::memcpy(p, &v, 8);
}
u64 get64(const std::uint8_t* p) {
  u64 v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

// ---- message sizes of the real relay --------------------------------------------------------

// Per input report the phone sends the IN completion and a timing message, the relay sends the
// USB/IP completion (48-byte header + data) to the host, the host resubmits (48 bytes) and the
// relay sends a new IN transfer to the phone. An encrypted link adds a length and a tag to each
// phone-side message.
struct Sizes {
  std::size_t report = 0, timing = 0, request = 0, ret_submit = 0, cmd_submit = 0;
};

Sizes relay_sizes(bool noise) {
  const wire::Bytes data(phonesim::INPUT_REPORT_LEN, 0);
  const std::size_t overhead = noise ? 2 + 16 : 0;
  wire::SeqCounter seq;
  Sizes s;
  s.report = wire::encode_control_frame(wire::build_transfer_result(1, 18, data)).size() + overhead;
  s.timing = wire::encode_control_frame(wire::build_transfer_timing({1, 1})).size() + overhead;
  s.request =
      wire::encode_control_frame(wire::build_in_transfer(seq, 2, 64, 1).body).size() + overhead;
  s.ret_submit = 48 + phonesim::INPUT_REPORT_LEN;
  s.cmd_submit = 48;
  return s;
}

// Phone-side messages of the reference path: u32 total length, u8 kind, u64 report number, pad.
constexpr std::uint8_t KIND_REPORT = 1, KIND_TIMING = 2, KIND_REQUEST = 3;
constexpr std::size_t MSG_HEAD = 4 + 1 + 8;

// ---- the forwarder (child process) -----------------------------------------------------------

// The bare relay: one thread, blocking sockets, poll over both connections.
int run_forward(std::uint16_t phone_port, const Sizes& s) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The program raises its runtime threads to nice -10 where it may; the reference path gets the
  // same treatment so that both compete equally with the rest of the machine.
  errno = 0;
  (void)::setpriority(PRIO_PROCESS, 0, -10);
  const int phone = connect_loopback(phone_port);
  const int listener = listen_loopback(0);
  if (listener < 0) die("bind");
  std::uint8_t hello[2];
  const std::uint16_t hp = local_port(listener);
  std::memcpy(hello, &hp, 2);
  if (!write_all(phone, hello, 2)) die("hello");
  const int host = accept_one(listener);
  ::close(listener);
  std::vector<std::uint8_t> in(65536), out(std::max(s.ret_submit, s.request));
  pollfd fds[2] = {{phone, POLLIN, 0}, {host, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents != 0) {
      if (!read_exact(phone, in.data(), MSG_HEAD)) return 0;
      const std::uint32_t len = get32(in.data());
      if (len < MSG_HEAD || len > in.size()) die("bad message length");
      if (!read_exact(phone, in.data() + MSG_HEAD, len - MSG_HEAD)) return 0;
      if (in[4] == KIND_REPORT) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        put64(out.data(), get64(in.data() + 5));
        if (!write_all(host, out.data(), s.ret_submit)) return 0;
      }
    }
    if (fds[1].revents != 0) {
      if (!read_exact(host, in.data(), s.cmd_submit)) return 0;
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      put32(out.data(), static_cast<std::uint32_t>(s.request));
      out[4] = KIND_REQUEST;
      if (!write_all(phone, out.data(), s.request)) return 0;
    }
  }
}

// ---- figures --------------------------------------------------------------------------------

struct Summary {
  u64 p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

// Nearest-rank percentiles.
Summary summarize(std::vector<u64> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    auto r = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
    return v[std::clamp<std::size_t>(r, 1, v.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.max = v.back();
  return s;
}

std::string us(u64 ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / 1000.0);
  return buf;
}

struct ProcUsage {
  u64 ticks = 0;
  u64 hwm_kb = 0;
};

ProcUsage proc_usage(pid_t pid) {
  ProcUsage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    // After the command name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> f;
    std::string cur;
    for (char c : text.substr(close + 2)) {
      if (c == ' ') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (f.size() > 12) u.ticks = std::stoull(f[11]) + std::stoull(f[12]);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) u.hwm_kb = std::stoull(line.substr(6));
  }
  return u;
}

// ---- the reference path ----------------------------------------------------------------------

int run_baseline(unsigned rate, double warmup_s, double seconds, bool noise) {
  const Sizes s = relay_sizes(noise);
  const int listener = listen_loopback(0);
  if (listener < 0) die("bind");
  const std::uint16_t port = local_port(listener);
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    std::exit(run_forward(port, s));
  }
  const int phone = accept_one(listener);
  ::close(listener);
  std::uint8_t hello[2];
  if (!read_exact(phone, hello, 2)) die("forwarder hello");
  std::uint16_t host_port = 0;
  std::memcpy(&host_port, hello, 2);
  const int host = connect_loopback(host_port);

  const u64 period = 1'000'000'000u / rate;
  const u64 start = now_ns() + 50'000'000u;
  const u64 from = start + static_cast<u64>(warmup_s * 1e9);
  const u64 to = from + static_cast<u64>(seconds * 1e9);
  const std::size_t total = static_cast<std::size_t>((to - start) / period) + 1;
  std::vector<u64> sent(total + 1, 0);
  std::vector<std::pair<u64, u64>> received;  // (report number, receive time)
  received.reserve(total + 16);

  // Flow control as the simulated phone does it: a report goes out only against a waiting IN
  // transfer (the host keeps two outstanding); while none waits, a newer report replaces the one
  // held back. The phone side's reader turns each new IN transfer into a credit or sends the held
  // report at once. Send times are taken right before the write, as the simulator takes them.
  std::mutex phone_mutex;
  std::vector<std::uint8_t> report(s.report, 0), timing(s.timing, 0);
  put32(report.data(), static_cast<std::uint32_t>(s.report));
  report[4] = KIND_REPORT;
  put32(timing.data(), static_cast<std::uint32_t>(s.timing));
  timing[4] = KIND_TIMING;
  unsigned credits = 2;
  u64 held = 0;
  std::size_t coalesced = 0;
  auto send_report = [&](u64 n) {  // phone_mutex held
    put64(report.data() + 5, n);
    sent[n] = now_ns();
    if (!write_all(phone, report.data(), report.size())) die("send");
    put64(timing.data() + 5, n);
    if (!write_all(phone, timing.data(), timing.size())) die("send");
  };
  std::thread drain([&] {
    std::uint8_t head[MSG_HEAD];
    std::vector<std::uint8_t> body(65536);
    while (read_exact(phone, head, MSG_HEAD)) {
      const std::uint32_t len = get32(head);
      if (len < MSG_HEAD || len - MSG_HEAD > body.size()) die("bad request length");
      if (!read_exact(phone, body.data(), len - MSG_HEAD)) break;
      std::lock_guard lock(phone_mutex);
      if (held != 0) {
        send_report(held);
        held = 0;
      } else {
        ++credits;
      }
    }
  });
  // The host side: receive each completion, stamp it, resubmit.
  std::thread receiver([&] {
    std::vector<std::uint8_t> b(s.ret_submit), submit(s.cmd_submit, 0);
    while (read_exact(host, b.data(), b.size())) {
      const u64 t = now_ns();
      received.emplace_back(get64(b.data()), t);
      if (!write_all(host, submit.data(), submit.size())) break;
    }
  });
  errno = 0;
  const int fwd_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(child));
  ProcUsage u0{}, u1{};
  bool sampled0 = false;
  for (u64 n = 1; n <= total; ++n) {
    const u64 due = start + (n - 1) * period;
    timespec ts{static_cast<time_t>(due / 1'000'000'000u), static_cast<long>(due % 1'000'000'000u)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    if (!sampled0 && due >= from) {
      u0 = proc_usage(child);
      sampled0 = true;
    }
    std::lock_guard lock(phone_mutex);
    if (credits > 0) {
      --credits;
      send_report(n);
    } else {
      if (held != 0 && sent[held] == 0 && due >= from && due < to) ++coalesced;
      held = n;
    }
  }
  ::usleep(200'000);
  u1 = proc_usage(child);
  ::shutdown(phone, SHUT_WR);
  ::shutdown(host, SHUT_RDWR);
  receiver.join();
  drain.join();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);

  std::vector<u64> lat;
  std::vector<int> seen(total + 1, 0);
  std::size_t mismatched = 0, duplicated = 0, out_of_order = 0, window_sent = 0, window_recv = 0;
  u64 last = 0;
  for (const auto& [n, t] : received) {
    if (n == 0 || n > total) {
      ++mismatched;
      continue;
    }
    if (seen[n]++ != 0) {
      ++duplicated;
      continue;
    }
    if (n < last) ++out_of_order;
    last = n;
    if (sent[n] != 0 && sent[n] >= from && sent[n] < to) {
      ++window_recv;
      lat.push_back(t - sent[n]);
    }
  }
  for (u64 n = 1; n <= total; ++n)
    if (sent[n] != 0 && sent[n] >= from && sent[n] < to) ++window_sent;
  const Summary sm = summarize(lat);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const double cpu_ms = static_cast<double>(u1.ticks - u0.ticks) * 1000.0 / static_cast<double>(hz);
  std::printf(
      "sent=%zu matched=%zu lost=%zu duplicated=%zu mismatched=%zu out_of_order=%zu coalesced=%zu "
      "p50_us=%s "
      "p99_us=%s max_us=%s fwd_cpu_ms_per_1000=%.2f fwd_hwm_kb=%llu fwd_nice=%d report_bytes=%zu "
      "host_bytes=%zu\n",
      window_sent, window_recv, window_sent - window_recv, duplicated, mismatched, out_of_order,
      coalesced, us(sm.p50).c_str(), us(sm.p99).c_str(), us(sm.max).c_str(),
      window_recv == 0 ? 0.0 : cpu_ms * 1000.0 / static_cast<double>(window_recv),
      static_cast<unsigned long long>(u1.hwm_kb), fwd_nice, s.report, s.ret_submit);
  return 0;
}

// ---- matching the real run --------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> from_hex(const std::string& h) {
  if (h.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(h.c_str() + 2 * i, "%2x", &v) != 1) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return out;
}

json load_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) die("cannot read " + p.string());
  auto j = json::parse(in, nullptr, false);
  if (j.is_discarded()) die("not JSON: " + p.string());
  return j;
}

// The host's stats replies (stats -p N --reports, the last one also --times) give report bytes
// and receive times by arrival index; the simulator's stats sends gives the report number and the
// send time of every input report it wrote. A received input report is matched to the send of
// the smallest report number above the previous match whose content is the same bytes: the
// pattern is a pure function of the report number and repeats only every 7168 reports, and the
// relay keeps order, so this finds the one report it is. The same content as the previous match
// is a duplicate; content never sent (or sent after it arrived) is a mismatch.
int run_match(const std::string& sends_file, const std::string& reports_dir, u64 from, u64 to,
              const std::string& times_file) {
  const json sends_j = load_json(sends_file);
  struct Send {
    u64 n, ns;
  };
  std::vector<Send> sends;
  for (const auto& x : sends_j.at("sends"))
    sends.push_back({x.at("n").get<u64>(), x.at("ns").get<u64>()});
  std::sort(sends.begin(), sends.end(), [](const Send& a, const Send& b) { return a.n < b.n; });

  std::map<u64, std::vector<std::uint8_t>> bytes;  // arrival index -> report
  std::map<u64, u64> times;                        // arrival index -> receive time
  std::size_t polls = 0, conflicts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(reports_dir)) {
    if (entry.path().extension() != ".json") continue;
    const json j = load_json(entry.path());
    const json& st = j.contains("stats") ? j.at("stats") : j;
    if (!st.contains("recent_reports")) continue;
    ++polls;
    u64 i = st.at("reports_first").get<u64>();
    for (const auto& h : st.at("recent_reports")) {
      auto b = from_hex(h.get<std::string>());
      if (!b) die("bad hex in " + entry.path().string());
      auto [it, fresh] = bytes.emplace(i, *b);
      if (!fresh && it->second != *b) ++conflicts;
      ++i;
    }
    if (st.contains("times_ns")) {
      u64 k = st.at("times_first").get<u64>();
      for (const auto& t : st.at("times_ns")) times[k++] = t.get<u64>();
    }
  }
  if (times.empty()) die("no receive times (stats --times) in " + reports_dir);

  // Index the sends by content.
  std::unordered_map<std::string, std::vector<std::size_t>> by_content;
  for (std::size_t k = 0; k < sends.size(); ++k) {
    const auto r = phonesim::input_report(sends[k].n);
    by_content[std::string(r.begin(), r.end())].push_back(k);
  }

  // Arrival indexes in the window whose bytes no poll saw (the ring wrapped between two polls).
  std::size_t uncovered = 0, others = 0, inputs = 0, mismatched = 0, duplicated = 0, late = 0;
  std::vector<u64> received_at(sends.size(), 0);
  u64 prev_n = 0;
  std::size_t prev_k = 0;
  bool have_prev = false;
  const u64 first_index = times.begin()->first;
  const u64 last_index = times.rbegin()->first;
  for (u64 i = first_index; i <= last_index; ++i) {
    auto b = bytes.find(i);
    if (b == bytes.end()) {
      const u64 t = times.at(i);
      if (t >= from && t < to + 1'000'000'000u) ++uncovered;
      continue;
    }
    const auto& r = b->second;
    if (r.size() != phonesim::INPUT_REPORT_LEN || r[0] != phonesim::GIP_INPUT) {
      ++others;  // announces and status packets
      continue;
    }
    ++inputs;
    const u64 t = times.at(i);
    auto c = by_content.find(std::string(r.begin(), r.end()));
    if (c == by_content.end()) {
      ++mismatched;
      continue;
    }
    if (have_prev && sends[prev_k].n == prev_n &&
        std::find(c->second.begin(), c->second.end(), prev_k) != c->second.end()) {
      ++duplicated;
      continue;
    }
    auto next = std::find_if(c->second.begin(), c->second.end(),
                             [&](std::size_t k) { return sends[k].n > prev_n; });
    if (next == c->second.end() || sends[*next].ns > t) {
      ++mismatched;
      continue;
    }
    if (t - sends[*next].ns > 1'000'000'000u) ++late;  // more than a second: counted, kept
    received_at[*next] = t;
    prev_k = *next;
    prev_n = sends[*next].n;
    have_prev = true;
  }

  // The window: reports the simulator sent between `from` and `to`.
  std::vector<u64> lat;
  std::ofstream times_out;
  if (!times_file.empty()) {
    times_out.open(times_file);
    if (!times_out) die("cannot write " + times_file);
  }
  std::size_t sent = 0, lost = 0, coalesced = 0;
  u64 prev_sent_n = 0;
  for (const auto& s : sends) {
    if (s.ns < from || s.ns >= to) continue;
    if (prev_sent_n != 0 && s.n > prev_sent_n + 1) coalesced += s.n - prev_sent_n - 1;
    prev_sent_n = s.n;
    ++sent;
    const std::size_t k = static_cast<std::size_t>(&s - sends.data());
    if (received_at[k] == 0) {
      ++lost;
      continue;
    }
    lat.push_back(received_at[k] - s.ns);
    if (times_out.is_open()) times_out << s.ns << ' ' << received_at[k] << '\n';
  }
  const Summary sm = summarize(lat);
  std::printf(
      "sent=%zu matched=%zu lost=%zu duplicated=%zu mismatched=%zu uncovered=%zu "
      "coalesced_at_phone=%zu other_packets=%zu input_packets=%zu over_1s=%zu conflicts=%zu "
      "polls=%zu p50_us=%s p99_us=%s max_us=%s\n",
      sent, sm.n, lost, duplicated, mismatched, uncovered, coalesced, others, inputs, late,
      conflicts, polls, us(sm.p50).c_str(), us(sm.p99).c_str(), us(sm.max).c_str());
  return 0;
}

// A port P with P+1 also free (the simulator's plain and Noise ports), then three more.
int run_ports() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int a = listen_loopback(0);
    if (a < 0) continue;
    const std::uint16_t p = local_port(a);
    if (p == 65535) {
      ::close(a);
      continue;
    }
    const int b = listen_loopback(static_cast<std::uint16_t>(p + 1));
    if (b < 0) {
      ::close(a);
      continue;
    }
    int more[3];
    std::printf("%u", p);
    for (int& m : more) {
      m = listen_loopback(0);
      if (m < 0) die("bind");
      std::printf(" %u", local_port(m));
    }
    std::printf("\n");
    ::close(a);
    ::close(b);
    for (int m : more) ::close(m);
    return 0;
  }
  die("no free port pair");
}

std::string arg_after(const std::vector<std::string>& a, const std::string& key, const char* dflt) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == key) return a[i + 1];
  if (dflt == nullptr) {
    std::fprintf(stderr, "relay-probe: %s is required\n", key.c_str());
    std::exit(2);
  }
  return dflt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const std::string cmd = a.empty() ? "" : a[0];
  if (cmd == "now") {
    std::printf("%llu\n", static_cast<unsigned long long>(now_ns()));
    return 0;
  }
  if (cmd == "ports") return run_ports();
  if (cmd == "baseline") {
    const bool noise = std::find(a.begin(), a.end(), "--noise") != a.end();
    return run_baseline(static_cast<unsigned>(std::stoul(arg_after(a, "--rate", "250"))),
                        std::stod(arg_after(a, "--warmup", "3")),
                        std::stod(arg_after(a, "--seconds", "20")), noise);
  }
  if (cmd == "match") {
    return run_match(arg_after(a, "--sends", nullptr), arg_after(a, "--reports", nullptr),
                     std::stoull(arg_after(a, "--from", nullptr)),
                     std::stoull(arg_after(a, "--to", nullptr)), arg_after(a, "--times", ""));
  }
  std::fprintf(stderr,
               "usage: relay-probe now | ports | baseline --rate HZ --warmup S --seconds S "
               "[--noise] | match --sends FILE --reports DIR --from NS --to NS [--times FILE]\n");
  return 2;
}
