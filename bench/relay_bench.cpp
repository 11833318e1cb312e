// One input report's trip through the relay, as the program runs it: the driver's IN submit
// crosses the attachment (on its strand of a two-worker runtime) to the phone, which answers at
// once; the time is until the driver has read the RET_SUBMIT with the report. Driver and phone
// are blocking loopback sockets on threads of their own. Also the per-completion building
// blocks alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "gip/pad_state.hpp"
#include "phone_link/frame_io.hpp"
#include "phone_link/server_link.hpp"
#include "protocol/usbip_header.hpp"
#include "runtime/attached_device.hpp"
#include "runtime/server_reader.hpp"
#include "wire/frame.hpp"
#include "wire/le.hpp"
#include "wire/messages.hpp"

namespace {

using namespace tarvellon;
using asio::ip::tcp;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Accepted and connected ends of a loopback connection, the first as an Asio socket.
struct Pair {
  tcp::socket ours;
  int peer = -1;
};

Pair make_pair(asio::io_context& ctx) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(acceptor.local_endpoint().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tcp::socket ours = acceptor.accept();
  ours.set_option(tcp::no_delay(true));
  return Pair{std::move(ours), fd};
}

// The phone: every MSG_TRANSFER is answered at once with an 18-byte GIP input report.
void phone_loop(int fd) {
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> report(18, 0);
  report[0] = 0x20;
  std::uint8_t n = 0;
  for (;;) {
    std::uint8_t head[8];
    if (!read_exact(fd, head, 8)) return;
    const wire::FrameHead h = wire::read_frame_head(head);
    body.resize(h.body_len());
    if (!read_exact(fd, body.data(), body.size())) return;
    if (h.is_record() || body.empty() || body[0] != wire::MSG_TRANSFER) continue;
    const auto header = wire::decode_header(body);
    report[2] = n++;
    const auto reply =
        wire::encode_control_frame(wire::build_transfer_data(header->our_pointer, 0, report));
    if (!write_all(fd, reply.data(), reply.size())) return;
  }
}

asio::awaitable<std::optional<Result<AttachEnd>>> attach(tcp::socket driver,
                                                         std::unique_ptr<FrameReader> reader,
                                                         SharedLinkWriter writer) {
  SharedState state = SharedState::create(EventBus::make(EVENT_BUS_CAPACITY).first);
  co_return co_await run_attached_device(std::move(driver), std::move(reader), std::move(writer),
                                         0x1001, RECONNECT_SEQ.load(), std::move(state));
}

void BM_InputReportRoundTrip(benchmark::State& st) {
  PAGE_VISIBLE = st.range(0) != 0;
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  Pair driver = make_pair(ctx);
  Pair link = make_pair(ctx);
  FrameHalves halves = split_stream(std::move(link.ours));
  auto writer = share_link_writer(LinkWriter{std::move(halves.writer), wire::SeqCounter(1)});
  std::thread phone([fd = link.peer] { phone_loop(fd); });
  std::atomic<bool> ended{false};
  asio::co_spawn(asio::make_strand(ctx),
                 attach(std::move(driver.ours), std::move(halves.reader), writer),
                 [&ended](std::exception_ptr, std::optional<Result<AttachEnd>>) { ended = true; });
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&ctx] { ctx.run(); });

  std::uint32_t seqnum = 1;
  std::array<std::uint8_t, 48 + 18> reply{};
  for (auto _ : st) {
    protocol::CmdSubmit submit;
    submit.transfer_buffer_length = 64;
    const auto cmd = protocol::encode_usbip_header(
        protocol::UsbipHeader{seqnum++, 0x00010002, protocol::USBIP_DIR_IN, 2, submit});
    if (!write_all(driver.peer, cmd.data(), cmd.size()) ||
        !read_exact(driver.peer, reply.data(), reply.size())) {
      st.SkipWithError("relay stopped");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());

  ::shutdown(driver.peer, SHUT_RDWR);
  ::close(driver.peer);
  while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::shutdown(link.peer, SHUT_RDWR);
  phone.join();
  ::close(link.peer);
  work.reset();
  ctx.stop();
  for (auto& w : workers) w.join();
  PAGE_VISIBLE = true;
}
BENCHMARK(BM_InputReportRoundTrip)->Arg(0)->Arg(1)->ArgName("page_visible")->UseRealTime();

// What the dispatcher does per input completion besides the I/O: decode, reply, pad view.
void BM_CompletionWork(benchmark::State& st) {
  std::vector<std::uint8_t> report(18, 0);
  report[0] = 0x20;
  const auto body = wire::build_transfer_data(wire::pointer_for(7), 0, report);
  const protocol::PendingTransfer entry{wire::pointer_for(7), 5, 7, 1, 64};
  gip::PadState pad;
  for (auto _ : st) {
    auto c = wire::decode_transfer_completion(body);
    auto reply = build_completion_reply(entry, *c);
    benchmark::DoNotOptimize(gip::update_pad_state(pad, c->data));
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_CompletionWork);

// Reading one frame from the link as the relay does (a decoder per frame, the bytes as the
// socket hands them over): an input report's completion, and a hostile head that declares the
// largest body and sends 64 bytes of it.
void BM_FrameDecode(benchmark::State& st) {
  std::vector<std::uint8_t> report(18, 0);
  report[0] = 0x20;
  std::vector<std::uint8_t> bytes;
  if (st.range(0) == 0) {
    bytes = wire::encode_control_frame(wire::build_transfer_data(wire::pointer_for(7), 0, report));
  } else {
    bytes = wire::encode_control_frame(std::vector<std::uint8_t>(64, 0x11));
    wire::put_u32(bytes, 4, wire::MAX_BODY);
  }
  for (auto _ : st) {
    wire::FrameDecoder decoder;
    std::span<const std::uint8_t> in(bytes);
    auto step = decoder.feed(in);
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_FrameDecode)->Arg(0)->Arg(1)->ArgName("hostile_head");

}  // namespace

BENCHMARK_MAIN();
