// Measures what a hostile or broken phone costs one attachment: the real attachment (its two
// readers and its vibration, action and latency tasks) runs on its own thread between a raw
// phone end and a raw driver end over loopback, while the phone floods it with one kind of
// message. Prints one JSON line: peak RSS, the attachment thread's CPU time, the log's growth
// (bytes and lines), for the device-record flood the relay's completed input transfers per second
// meanwhile, and whether the attachment still relays an input transfer afterwards.
//
//   phone-flood-probe actions|vibration|malformed|records|babble [count]
//
// Set LOCALAPPDATA to an empty folder first: the log's growth is read from there.
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "device/records.hpp"
#include "host/log.hpp"
#include "relay_fixtures.hpp"
#include "runtime/attached_device.hpp"
#include "support/async_run.hpp"
#include "wire/header.hpp"

using namespace tarvellon;
using test::Bytes;

namespace {

constexpr std::uint32_t TOKEN = 0x1001;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

long long lines_after(const std::string& path, long long offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  long long lines = 0;
  std::string chunk(1 << 16, '\0');
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      lines += chunk[static_cast<std::size_t>(i)] == '\n';
  }
  return lines;
}

double thread_cpu_s(pthread_t t) {
  clockid_t id;
  if (pthread_getcpuclockid(t, &id) != 0) return -1;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Bytes message_for(const std::string& kind, std::uint32_t i) {
  if (kind == "actions") return wire::build_action_request(TOKEN, i, "sticks.reset");
  const Bytes vib = wire::build_vibration_request({TOKEN, i, 0x0f, {1, 2, 3, 4}, 100, 50, 0, 0});
  if (kind == "vibration") return vib;
  return Bytes(vib.begin(), vib.end() - 1);  // malformed: one byte short
}

struct Probe {
  std::string kind;
  std::uint32_t count = 0;
  std::atomic<std::uint64_t> relayed{0};
  std::atomic<bool> stop{false};
  bool pong = false;
  std::deque<std::uint64_t> in_pointers;  // IN transfers the program sent, to be answered
  double flood_s = 0;
  double relay_rate = -1;
  double calm_rate = -1;
  std::string babble;
  std::atomic<bool> ended{false};  // run_attached_device returned
  bool survived = false;
  bool finished = false;
  double recovery_s = 0;  // from the flood's end to the round trip's end
  std::chrono::steady_clock::time_point flood_end;
};

// The driver keeps one IN transfer outstanding at a time and counts its completions.
asio::awaitable<void> driver_loop(Probe& p, asio::ip::tcp::socket& driver) {
  for (std::uint32_t seq = 1; !p.stop.load(); ++seq) {
    const Bytes cmd = test::submit(seq, 1, 1, 64);
    co_await test::write_bytes(driver, cmd);
    auto head = co_await test::read_exact(driver, 48, std::chrono::seconds(120));
    if (!head) co_return;
    const auto actual = static_cast<std::size_t>(((*head)[24] << 24) | ((*head)[25] << 16) |
                                                 ((*head)[26] << 8) | (*head)[27]);
    if (actual > 0 && !(co_await test::read_exact(driver, actual))) co_return;
    p.relayed.fetch_add(1);
  }
}

// The phone's reading side: notes the IN transfers to answer; everything else is read and dropped.
asio::awaitable<void> phone_reader(Probe& p, asio::ip::tcp::socket& phone) {
  for (;;) {
    auto f = co_await test::read_frame(phone, std::chrono::seconds(600));
    if (!f) co_return;
    auto* c = std::get_if<wire::ControlFrame>(&*f);
    if (c != nullptr && !c->body.empty() && c->body[0] == wire::MSG_PONG) p.pong = true;
    if (c == nullptr || c->body.empty() || c->body[0] != wire::MSG_TRANSFER) continue;
    if (auto h = wire::decode_header(c->body);
        h && (c->body.size() > 33) && (c->body[33] & 0x80) != 0)
      p.in_pointers.push_back(h->our_pointer);
  }
}

asio::awaitable<void> answer_inputs(Probe& p, asio::ip::tcp::socket& phone) {
  while (!p.in_pointers.empty()) {
    const std::uint64_t ptr = p.in_pointers.front();
    p.in_pointers.pop_front();
    Bytes report(18, 0);
    report[0] = 0x20;
    const Bytes m = wire::build_transfer_data(ptr, 0, report);
    co_await test::send_control(phone, m);
  }
}

// After a flood: drains what the program sent the phone, then one more IN transfer from the
// driver must come back with the phone's answer within a minute.
asio::awaitable<void> round_trip(Probe& p, asio::ip::tcp::socket& phone,
                                 asio::ip::tcp::socket& driver, bool reader_running) {
  auto ex = co_await asio::this_coro::executor;
  if (!reader_running) asio::co_spawn(ex, phone_reader(p, phone), asio::detached);
  p.in_pointers.clear();
  bool done = false;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        const Bytes cmd = test::submit(0x7000'0000, 1, 1, 64);
        co_await test::write_bytes(driver, cmd);
        auto head = co_await test::read_exact(driver, 48, std::chrono::seconds(60));
        if (head) {
          const auto actual = static_cast<std::size_t>(((*head)[24] << 24) | ((*head)[25] << 16) |
                                                       ((*head)[26] << 8) | (*head)[27]);
          p.survived = actual == 18 && (co_await test::read_exact(driver, actual)).has_value();
        }
        done = true;
      },
      asio::detached);
  while (!done) {
    co_await answer_inputs(p, phone);
    co_await test::sleep_for(std::chrono::milliseconds(2));
  }
}

asio::awaitable<void> phone_side(Probe& p, asio::ip::tcp::socket& phone,
                                 asio::ip::tcp::socket& driver) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  if (p.kind == "babble") {
    asio::co_spawn(ex, phone_reader(p, phone), asio::detached);
    const Bytes cmd = test::submit(1, 1, 1, 64);
    co_await test::write_bytes(driver, cmd);
    while (p.in_pointers.empty()) co_await test::sleep_for(std::chrono::milliseconds(5));
    const Bytes m = wire::build_transfer_data(p.in_pointers.front(), 0, Bytes(p.count, 0x20));
    co_await test::send_control(phone, m);
    auto head = co_await test::read_exact(driver, 48);
    if (head) {
      auto field = [&](std::size_t at) {
        return static_cast<std::int32_t>(((*head)[at] << 24) | ((*head)[at + 1] << 16) |
                                         ((*head)[at + 2] << 8) | (*head)[at + 3]);
      };
      // Whatever follows the header within 200 ms is data the driver would take as this reply's.
      Bytes more(70100);
      asio::error_code ec;
      std::size_t extra = 0;
      driver.non_blocking(true);
      co_await test::sleep_for(std::chrono::milliseconds(200));
      while (!ec) extra += driver.read_some(asio::buffer(more), ec);
      driver.non_blocking(false);
      p.babble = "\"ret_status\":" + std::to_string(field(20)) +
                 ",\"ret_actual_length\":" + std::to_string(field(24)) +
                 ",\"bytes_after_header\":" + std::to_string(extra);
    } else {
      p.babble = "\"ret_status\":null";
    }
    p.flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    p.flood_end = std::chrono::steady_clock::now();
    co_await round_trip(p, phone, driver, true);
  } else if (p.kind == "records") {
    asio::co_spawn(ex, phone_reader(p, phone), asio::detached);
    asio::co_spawn(ex, driver_loop(p, driver), asio::detached);
    // Let the relay settle, then flood while answering every input transfer.
    for (int i = 0; i < 50; ++i) {
      co_await answer_inputs(p, phone);
      co_await test::sleep_for(std::chrono::milliseconds(4));
    }
    // The rate without a flood, answering as often as the loop below can.
    const std::uint64_t calm = p.relayed.load();
    const auto calm_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 250; ++i) {
      co_await answer_inputs(p, phone);
      co_await test::sleep_for(std::chrono::milliseconds(2));
    }
    p.calm_rate =
        static_cast<double>(p.relayed.load() - calm) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - calm_start).count();
    const std::uint64_t before = p.relayed.load();
    const auto flood_start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < p.count; ++i) {
      device::DeviceRecord r;
      r.vendor_id = static_cast<std::uint16_t>(0x1000 + (i >> 16));
      r.product_id = static_cast<std::uint16_t>(i);
      r.name = "mando " + std::to_string(i);
      r.meta = "sonda";
      const wire::WireFrame rec =
          wire::RecordFrame{device::DEVICE_RECORD_LEN, device::device_record_frame_body(r)};
      co_await test::send_frame(phone, rec);
      co_await answer_inputs(p, phone);
    }
    // The dispatcher is sequential: the pong comes once every record has been handled.
    const Bytes ping = wire::build_ping(Bytes{1, 2, 3, 4});
    co_await test::send_control(phone, ping);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!p.pong && std::chrono::steady_clock::now() < limit) {
      co_await answer_inputs(p, phone);
      co_await test::sleep_for(std::chrono::milliseconds(2));
    }
    p.flood_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    p.flood_end = std::chrono::steady_clock::now();
    p.relay_rate = static_cast<double>(p.relayed.load() - before) / p.flood_s;
    // Still relaying afterwards: completions keep coming for half a second.
    const std::uint64_t after = p.relayed.load();
    for (int i = 0; i < 250; ++i) {
      co_await answer_inputs(p, phone);
      co_await test::sleep_for(std::chrono::milliseconds(2));
    }
    p.survived = p.pong && p.relayed.load() > after;
    p.stop = true;
  } else {
    // The phone does not read: whatever the program answers backs up on the link.
    for (std::uint32_t i = 0; i < p.count; ++i) {
      const Bytes m = message_for(p.kind, i);
      co_await test::send_control(phone, m);
    }
    // Give the attachment a moment to take what is in flight.
    co_await test::sleep_for(std::chrono::milliseconds(500));
    p.flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    p.flood_end = std::chrono::steady_clock::now();
    co_await round_trip(p, phone, driver, false);
  }
  p.recovery_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - p.flood_end).count();
  p.finished = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: phone-flood-probe actions|vibration|malformed|records|babble [count]\n");
    return 2;
  }
  Probe p;
  p.kind = argv[1];
  const std::uint32_t defaults = p.kind == "actions"     ? 2'000'000
                                 : p.kind == "vibration" ? 300'000
                                 : p.kind == "malformed" ? 2'100'000
                                 : p.kind == "records"   ? 20'000
                                                         : 70'000;
  p.count = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : defaults;
  const std::string log = log_file_path();
  const long long log_before = file_size(log);
  PAGE_VISIBLE = false;

  // The program's side: its own context on its own thread.
  asio::io_context program;
  auto guard = asio::make_work_guard(program);
  std::thread program_thread([&program] { program.run(); });

  asio::io_context peers;
  std::optional<test::SocketPair> driver;
  std::optional<test::LinkPair> link;
  asio::co_spawn(
      peers,
      [&]() -> asio::awaitable<void> {
        driver.emplace(co_await test::socket_pair());
        link.emplace(co_await test::link_pair());
      },
      asio::detached);
  peers.run();
  peers.restart();

  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  // A page client draining events, as the event stream would.
  auto page = std::make_shared<EventBus::Receiver>(state.events.subscribe());
  asio::co_spawn(
      program,
      [page]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await page->recv();
          if (r.status == async::BroadcastStatus::closed) co_return;
        }
      },
      asio::detached);
  // The driver end and the link's halves move to the program's context.
  asio::ip::tcp::socket conn(program);
  conn.assign(asio::ip::tcp::v4(), driver->ours.release());
  asio::co_spawn(
      program,
      [&conn, &link, &state, &p]() -> asio::awaitable<void> {
        (void)co_await run_attached_device(std::move(conn), std::move(link->reader), link->writer,
                                           TOKEN, RECONNECT_SEQ.load(), state);
        p.ended = true;
      },
      asio::detached);
  asio::co_spawn(peers, phone_side(p, link->phone, driver->peer), asio::detached);
  // Run until the phone side is done.
  while (!p.finished && peers.run_one() > 0) {
  }
  const double cpu = thread_cpu_s(program_thread.native_handle());
  const long peak_kb = status_kb("VmHWM:");
  const long rss_kb = status_kb("VmRSS:");
  const long long log_growth = file_size(log) - log_before;
  const long long log_lines = lines_after(log, log_before);
  std::printf(
      "{\"case\":\"%s\",\"count\":%u,\"seconds\":%.2f,\"program_cpu_s\":%.2f,\"peak_rss_mb\":%.1f,"
      "\"rss_mb\":%.1f,\"log_growth_kb\":%.1f,\"log_lines\":%lld,\"log_kb_per_s\":%.1f,"
      "\"recovery_s\":%.2f,\"relays_after\":%s,\"attachment_ended\":%s%s%s%s}\n",
      p.kind.c_str(), p.count, p.flood_s, cpu, static_cast<double>(peak_kb) / 1024.0,
      static_cast<double>(rss_kb) / 1024.0, static_cast<double>(log_growth) / 1024.0, log_lines,
      static_cast<double>(log_growth) / 1024.0 / p.flood_s, p.recovery_s,
      p.survived ? "true" : "false", p.ended.load() ? "true" : "false",
      p.relay_rate >= 0 ? (",\"relay_per_s\":" + std::to_string(p.relay_rate) +
                           ",\"relay_calm_per_s\":" + std::to_string(p.calm_rate))
                              .c_str()
                        : "",
      p.babble.empty() ? "" : ",", p.babble.c_str());
  std::fflush(stdout);
  // Tearing the attachment down cleanly is not what is measured here.
  std::_Exit(0);
}
