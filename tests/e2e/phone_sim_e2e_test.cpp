// Starts the real phone-sim and talks to it the way the program does: plain and Noise login,
// offer, descriptors, claim, transfers on the simulated controller, clock probes, and requests
// triggered through its control socket.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/records.hpp"
#include "e2e/e2e_stack.hpp"
#include "noise/link_params.hpp"
#include "noise/noise_stream.hpp"
#include "phone_link/frame_io.hpp"
#include "phone_link/noise_connect.hpp"
#include "phone_link/noise_frame_io.hpp"
#include "protocol/descriptor_tree.hpp"
#include "support/async_run.hpp"
#include "support/temp_dir.hpp"
#include "wire/messages.hpp"

namespace tarvellon {
namespace {

using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using json = nlohmann::json;
using e2e::kSim;
using e2e::monotonic_ns;

// Passed to the simulator as --server-id and compared both with the server record's name in the
// plain offer and with the server_id that opens every encrypted connection.
const std::string kServerId = "teléfono-e2e";
// The descriptor file is given to the simulator under 3285:0689, so the offer record carries those
// ids while the descriptor tree parsed from the same bytes reports 045e/02ea, as the first test
// checks.
const std::string kGipFile = std::string(TARVELLON_TESTDATA_DIR) + "/gip/045e_02ea.hex";

// The phone-sim process of one test, stopped (and checked) at the end.
class SimProcess {
 public:
  // Stores a reference to the caller's TempDir, so the directory must outlive this object; the
  // tests declare it first so that it does.
  explicit SimProcess(const test::TempDir& dir)
      : dir_(dir),
        port_(e2e::free_port_pair()),
        ctl_(dir.file("ctl.sock")),
        log_(dir.file("sim.log")),
        child_({kSim, "--port", std::to_string(port_), "--state", state_dir(), "--ctl", ctl_,
                "--server-id", kServerId, "--device", "3285:0689=" + kGipFile},
               {}, e2e::ChildOutput{"/dev/null", log_}) {
    // The simulator is only taken as up when both its plain port accepts connections and its
    // control socket answers "stats" with a JSON object, polled every 20 ms for up to 10 s.
    const bool up = e2e::wait_until(
        [&] { return e2e::accepts_connections(port_) && ctl("stats").rfind("{", 0) == 0; }, 10s,
        20ms);
    // Throwing from the constructor leaves the child member already built, so its destructor still
    // runs; the simulator's log goes into the message.
    if (!up) throw std::runtime_error("phone-sim did not come up: " + test::read_file(log_));
  }
  // Runs at the end of each test's scope, so the sanitizer, runtime-error and exception checks on
  // the simulator's log count as that test's failures.
  ~SimProcess() {
    // The child must end on the SIGTERM within 5 s and with exit code 0; both are checked below.
    const auto ended = child_.stop(5s);
    const std::string log = test::read_file(log_);
    EXPECT_TRUE(ended.on_sigterm) << "phone-sim did not stop on SIGTERM";
    EXPECT_EQ(ended.code, 0) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(log.find("exception"), std::string::npos) << log;
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // The simulator keeps its static key here, and static_public reads it back.
  std::string state_dir() const { return dir_.path() + "/state"; }
  std::string log() const { return test::read_file(log_); }

  // Runs "phone-sim ctl" (the client mode) and returns its output.
  std::string ctl(const std::string& command) const {
    // The socket path and command are wrapped in single quotes for the shell, so neither may
    // contain a single quote; stderr is merged so errors come back as text.
    return e2e::run_capture(kSim + " ctl '" + ctl_ + "' '" + command + "' 2>&1");
  }
  // With sends set, the reply also lists the input reports the simulator sent, each with its
  // monotonic time in "ns".
  json stats(bool sends = false) const { return json::parse(ctl(sends ? "stats sends" : "stats")); }

  // The public key of the static key the simulator keeps in its state folder.
  noise::PublicKey static_public() const {
    // The file holds the private key as hex; only the first 64 characters are used, two per byte,
    // and the public key is derived with x25519 to compare with what the handshake saw.
    const std::string hex = test::read_file(state_dir() + "/static.key");
    // Guards the substr calls below, which need 64 characters for 32 bytes.
    if (hex.size() < 64) throw std::runtime_error("no static key file");
    noise::Secret32 priv;
    for (std::size_t i = 0; i < 32; ++i)
      priv.data()[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return *noise::x25519_public(priv);
  }

 private:
  const test::TempDir& dir_;
  std::uint16_t port_ = 0;
  std::string ctl_;
  std::string log_;
  e2e::Child child_;
};

// The client end of one link, plain or encrypted.
struct Client {
  // Reader and writer are set by open_plain or by the split of a Noise stream, so the same Client
  // methods serve both kinds of link.
  std::unique_ptr<FrameReader> reader;
  std::unique_ptr<FrameWriter> writer;
  // Shared by every build_*_transfer call on this link, so each tracked message gets its own
  // our_pointer for matching completions.
  wire::SeqCounter seq;
  // Counted by next() and by the raw heartbeat loop of the first test, which compares it before
  // and after.
  int heartbeats = 0;
  int pings = 0;

  asio::awaitable<void> send(const Bytes& body) {
    auto st = co_await write_wire_frame(*writer, body);
    if (!st.ok()) throw std::runtime_error("send: " + st.error().text());
  }
  // The next frame that is not keepalive traffic (pings are answered).
  asio::awaitable<wire::WireFrame> next() {
    // Each read waits at most 5 s; a timeout or link error becomes an exception that ends the
    // coroutine and so fails the run.
    for (;;) {
      auto f = co_await read_wire_frame(*reader, 5s);
      if (!f.ok()) throw std::runtime_error("read: " + f.error().text());
      // Control frames with an empty body are not treated as keepalive and are returned like any
      // other frame.
      if (auto* c = std::get_if<wire::ControlFrame>(&*f); c && !c->body.empty()) {
        if (c->body[0] == wire::MSG_HEARTBEAT) {
          ++heartbeats;
          continue;
        }
        if (c->body[0] == wire::MSG_PING) {
          ++pings;
          // The pong is built from the ping's body and sent before reading on, so a ping never
          // reaches the caller.
          co_await send(wire::build_pong(c->body));
          continue;
        }
      }
      co_return std::move(*f);
    }
  }
  // Frames of other kinds, and record frames, are dropped while waiting; a frame the caller later
  // wants could be lost this way, so the tests ask in the order the simulator sends.
  asio::awaitable<Bytes> next_of_kind(std::uint8_t kind) {
    for (;;) {
      auto f = co_await next();
      if (auto* c = std::get_if<wire::ControlFrame>(&f);
          c && !c->body.empty() && c->body[0] == kind)
        co_return std::move(c->body);
    }
  }
  // Records are matched by tag, which the callers pass as the record length constant of the kind
  // they expect.
  asio::awaitable<Bytes> next_record(std::uint32_t tag) {
    for (;;) {
      auto f = co_await next();
      if (auto* r = std::get_if<wire::RecordFrame>(&f); r && r->tag == tag)
        co_return std::move(r->body);
    }
  }
  asio::awaitable<void> login() {
    co_await send(wire::build_login("Tarvellon", "e2e-host"));
    co_await send(wire::build_greeting());
  }
  // Offer request; the record of the first offered device.
  asio::awaitable<device::DeviceRecord> offer() {
    // Token 0 is sent with the offer request; the reply is one device record per device followed
    // by the server record.
    co_await send(wire::build_token_message(wire::MSG_OFFER_REQUEST, 0));
    auto body = co_await next_record(device::DEVICE_RECORD_LEN);
    auto rec = device::parse_device_record(body);
    if (!rec) throw std::runtime_error("device record does not parse");
    co_return *rec;
  }
  // Returns the token carried by the grant, which the tests compare with the one they claimed.
  asio::awaitable<std::uint32_t> claim(std::uint32_t token) {
    co_await send(wire::build_token_message(wire::MSG_CLAIM, token));
    auto grant = co_await next_of_kind(wire::MSG_GRANT);
    co_return wire::grant_token(grant);
  }
  // One tracked message and its completion (MSG_TRANSFER_DATA or MSG_TRANSFER_RESULT).
  asio::awaitable<std::pair<Bytes, wire::TransferCompletion>> transfer(wire::TrackedMessage m) {
    // The loop skips frames that are not transfer completions, but a completion for any other
    // our_pointer throws, so only one transfer may be outstanding when this is used.
    co_await send(m.body);
    for (;;) {
      auto f = co_await next();
      auto* c = std::get_if<wire::ControlFrame>(&f);
      if (c == nullptr) continue;
      auto done = wire::decode_transfer_completion(c->body);
      if (!done) continue;
      if (done->our_pointer != m.our_pointer)
        throw std::runtime_error("completion for another transfer");
      Bytes body = std::move(c->body);
      // The first decode's views point into the frame that goes out of scope, so the completion is
      // decoded again from the body that is returned with it.
      auto again = *wire::decode_transfer_completion(body);  // views into the kept body
      co_return std::pair{std::move(body), again};
    }
  }
};

// No Noise handshake: frames go straight over TCP with Nagle off so small frames are not delayed;
// the socket is shared by reader and writer.
asio::awaitable<Client> open_plain(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  co_await sock->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                               use_awaitable);
  sock->set_option(tcp::no_delay(true));
  Client c;
  c.reader = std::make_unique<StreamFrameReader<tcp::socket>>(sock);
  c.writer = std::make_unique<StreamFrameWriter<tcp::socket>>(sock);
  co_return c;
}

struct NoiseOpen {
  std::string server_id;
  // 0xFF stays only if no status byte was read; on a non-zero status both optionals stay empty.
  std::uint8_t status = 0xFF;
  std::optional<noise::PublicKey> server_static;
  std::optional<Client> client;
};

// The initiator's side of the encrypted connect: server_id, mode byte, status, XX or XXpsk3.
asio::awaitable<NoiseOpen> open_noise(std::uint16_t port, std::uint8_t mode,
                                      std::optional<std::string> code = std::nullopt) {
  auto ex = co_await asio::this_coro::executor;
  // The socket is moved into the NoiseStream at the end, so it lives on inside the returned
  // client.
  tcp::socket s(ex);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_awaitable);
  s.set_option(tcp::no_delay(true));
  NoiseOpen out;
  // The responder speaks first with its server_id, which is also mixed into the pairing PSK below.
  auto sid = co_await noise::read_noise_frame(s);
  if (!sid) throw std::runtime_error("no server_id");
  out.server_id.assign(sid->begin(), sid->end());
  co_await asio::async_write(s, asio::buffer(&mode, 1), use_awaitable);
  std::uint8_t status = 0xFF;
  co_await asio::async_read(s, asio::buffer(&status, 1), use_awaitable);
  out.status = status;
  // A refusal returns before any handshake, which is how the status test reads each status byte.
  if (status != 0) co_return out;
  noise::Secret32 key;
  (void)noise::random_bytes(key.span());
  // The prologue depends on the mode byte, so both sides must agree on the mode for the handshake
  // to succeed.
  const auto prologue = noise::link_prologue(mode);
  noise::HandshakeConfig cfg;
  cfg.protocol_name = code ? noise::PATTERN_XXPSK3 : noise::PATTERN_XX;
  cfg.initiator = true;
  cfg.prologue = prologue;
  cfg.local_static = key;
  // With a code, the pattern becomes XXpsk3 and the PSK is derived from the code and the server_id
  // just read, so a wrong code or id makes the handshake fail.
  if (code) cfg.psk = noise::derive_pairing_psk(*code, out.server_id);
  auto hs = noise::HandshakeState::create(cfg);
  if (!hs) throw std::runtime_error(hs.error().text());
  const Bytes m1 = *hs->write_message({});
  if (auto sent = co_await noise::write_noise_frame(s, m1); !sent)
    throw std::runtime_error("msg1: " + sent.error().to_string());
  auto m2 = co_await noise::read_noise_frame(s);
  if (!m2) throw std::runtime_error("no msg2");
  if (auto r = hs->read_message(*m2); !r) throw std::runtime_error("msg2: " + r.error().text());
  // Taken after message 2, the first point at which XX reveals the responder's static key.
  out.server_static = hs->remote_static();
  const Bytes m3 = *hs->write_message({});
  if (auto sent = co_await noise::write_noise_frame(s, m3); !sent)
    throw std::runtime_error("msg3: " + sent.error().to_string());
  auto stream = noise::NoiseStream::create(std::move(s), *hs->into_transport());
  if (!stream) throw std::runtime_error(stream.error().text());
  FrameHalves halves = split_noise_stream(std::move(*stream));
  Client c;
  c.reader = std::move(halves.reader);
  c.writer = std::move(halves.writer);
  out.client.emplace(std::move(c));
  co_return out;
}

Bytes file_blob() {
  const std::string text = test::read_file(kGipFile);
  Bytes out;
  // Two characters starting at a hex digit make one byte and anything else is skipped one at a
  // time; i + 1 < size keeps substr from running past the end.
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (std::isxdigit(static_cast<unsigned char>(text[i])) != 0) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

// Each test asserts the result as true and prints the simulator's log when it is not.
bool run(const std::function<asio::awaitable<void>()>& body,
         std::chrono::milliseconds limit = 30s) {
  return test::run_async(body, 1, limit);
}

TEST(PhoneSimE2E, PlainSessionOfferDescriptorsClaimTransfersAndControl) {
  test::TempDir dir;
  SimProcess sim(dir);
  const Bytes blob = file_blob();
  // 18 bytes of device descriptor followed by the rest of the descriptor set; the first 18 are
  // compared with the device descriptor reply below.
  ASSERT_EQ(blob.size(), 18u + 96u);
  std::uint32_t token = 0;

  // The token is written here and read again by the second session, so this one must run first.
  auto session = [&]() -> asio::awaitable<void> {
    Client c = co_await open_plain(sim.port());
    co_await c.login();

    // Offer: one record per device, then the server record naming the phone.
    co_await c.send(wire::build_token_message(wire::MSG_OFFER_REQUEST, 0));
    auto rec = device::parse_device_record(co_await c.next_record(device::DEVICE_RECORD_LEN));
    if (!rec) throw std::runtime_error("device record does not parse");
    EXPECT_EQ(rec->vendor_id, 0x3285);
    EXPECT_EQ(rec->product_id, 0x0689);
    EXPECT_EQ(rec->meta, "Microsoft");
    EXPECT_EQ(rec->name, "Controller");
    EXPECT_FALSE(rec->in_use);
    token = rec->token;
    auto srv = device::parse_server_record_frame(co_await c.next_record(device::SERVER_RECORD_LEN));
    EXPECT_TRUE(srv.has_value());
    if (srv) {
      EXPECT_EQ(srv->name, kServerId);
    }

    // Descriptors: the dump's head, then exactly the controller's device and configuration set.
    co_await c.send(wire::build_token_message(wire::MSG_DESCRIPTOR_REQUEST, token));
    auto dump =
        device::decompress_descriptor_dump(co_await c.next_record(device::DESCRIPTOR_DUMP_LEN));
    if (!dump || dump->size() < device::DUMP_HEAD_LEN)
      throw std::runtime_error("dump does not decompress");
    // The dump's fixed head is skipped before clipping, and the clipped bytes must equal the file
    // exactly.
    auto clipped = wire::clip_descriptor_dump(wire::ByteView(*dump).subspan(device::DUMP_HEAD_LEN));
    EXPECT_EQ(Bytes(clipped.begin(), clipped.end()), blob);
    auto tree = protocol::parse_descriptor_tree(clipped);
    EXPECT_TRUE(tree.ok());
    if (tree) {
      EXPECT_EQ(tree->idVendor, 0x045e);
      EXPECT_EQ(tree->idProduct, 0x02ea);
      EXPECT_EQ(tree->bNumInterfaces, 3);
      EXPECT_EQ(tree->bConfigurationValue, 1);
    }

    // Transfers before the claim are refused; the claim is granted with the token.
    auto early = co_await c.transfer(
        wire::build_control_transfer(c.seq, {0x80, 0x06, 0, 1, 0, 0, 0x12, 0}, {}, token));
    // A transfer on an unclaimed device completes with a negative status instead of data.
    EXPECT_LT(early.second.status, 0);
    EXPECT_EQ(co_await c.claim(token), token);

    // GET_DESCRIPTOR(device, 18): the device descriptor, on the transfer's correlation key.
    auto m =
        wire::build_control_transfer(c.seq, {0x80, 0x06, 0x00, 0x01, 0, 0, 0x12, 0}, {}, token);
    // Taken before the message is moved into transfer, which consumes it.
    const auto ptr = m.our_pointer;
    auto dev = co_await c.transfer(std::move(m));
    EXPECT_EQ(dev.second.kind, wire::MSG_TRANSFER_DATA);
    EXPECT_EQ(dev.second.our_pointer, ptr);
    EXPECT_EQ(dev.second.status, 0);
    EXPECT_EQ(Bytes(dev.second.data.begin(), dev.second.data.end()),
              Bytes(blob.begin(), blob.begin() + 18));
    auto qualifier = co_await c.transfer(
        wire::build_control_transfer(c.seq, {0x80, 0x06, 0x00, 0x06, 0, 0, 0x0A, 0}, {}, token));
    EXPECT_EQ(qualifier.second.status, -32);

    // SET_CONFIGURATION(1), then interrupt IN yields the announce, followed by its timing.
    auto cfg = co_await c.transfer(
        wire::build_control_transfer(c.seq, {0x00, 0x09, 0x01, 0, 0, 0, 0, 0}, {}, token));
    EXPECT_EQ(cfg.second.status, 0);
    auto in = wire::build_in_transfer(c.seq, 0x02, 64, token);
    const auto in_ptr = in.our_pointer;
    auto announce = co_await c.transfer(std::move(in));
    EXPECT_EQ(announce.second.status, 0);
    // Thrown instead of expected so that data[0] below is never read from an empty buffer.
    if (announce.second.data.empty()) throw std::runtime_error("announce without data");
    EXPECT_EQ(announce.second.data[0], 0x02);
    auto timing = wire::decode_transfer_timing(co_await c.next_of_kind(wire::MSG_TRANSFER_TIMING));
    EXPECT_TRUE(timing.has_value());
    if (timing) {
      EXPECT_EQ(timing->our_pointer, in_ptr);
    }

    // The start command on interrupt OUT, then a status packet and input reports.
    const Bytes start = {0x05, 0x20, 0x01, 0x01, 0x00};
    auto started = co_await c.transfer(wire::build_out_transfer(c.seq, 0x02, start, token));
    EXPECT_EQ(started.second.status, 0);
    EXPECT_EQ(started.second.count, 5u);
    int statuses = 0, reports = 0;
    std::uint64_t last_server_us = 0;
    std::optional<std::uint8_t> last_seq;
    // Up to 60 IN transfers, stopping at 10 reports; a transfer with no data counts toward the 60
    // but not toward either kind.
    for (int i = 0; i < 60 && reports < 10; ++i) {
      auto got = co_await c.transfer(wire::build_in_transfer(c.seq, 0x02, 64, token));
      auto t = wire::decode_transfer_timing(co_await c.next_of_kind(wire::MSG_TRANSFER_TIMING));
      if (!t) throw std::runtime_error("no timing");
      // Every IN completion is followed by a timing frame, and server times must never go
      // backwards.
      EXPECT_GE(t->server_us, last_server_us);
      last_server_us = t->server_us;
      if (got.second.data.empty()) continue;
      // First byte 0x03 counts as a status packet and 0x20 as an input report; a status after the
      // first report fails the check.
      if (got.second.data[0] == 0x03) {
        EXPECT_EQ(reports, 0) << "the status comes first";
        ++statuses;
      } else if (got.second.data[0] == 0x20) {
        EXPECT_EQ(got.second.data.size(), 18u);
        if (last_seq) {
          // data[2] must change from one report to the next.
          EXPECT_NE(got.second.data[2], *last_seq);
        }
        last_seq = got.second.data[2];
        ++reports;
      }
    }
    EXPECT_GE(statuses, 1);
    EXPECT_EQ(reports, 10);

    // Clock probe: the probe's time echoed, the phone's own clock added.
    co_await c.send(wire::build_clock_probe(123456789));
    auto clock = wire::decode_clock_reply(co_await c.next_of_kind(wire::MSG_CLOCK_REPLY));
    EXPECT_TRUE(clock.has_value());
    if (clock) {
      EXPECT_EQ(clock->probe_us, 123456789u);
      // The phone's clock in the reply is checked against the last transfer timing, so it reads
      // the same clock.
      EXPECT_GE(clock->server_us, last_server_us);
    }

    // A vibration request and an action request triggered from the control socket.
    EXPECT_EQ(sim.ctl("vibrate id=7 mask=0x03 levels=0,0,50,50 mode=1").substr(0, 2), "ok");
    auto vib = wire::decode_vibration_request(co_await c.next_of_kind(wire::MSG_VIBRATION_REQUEST));
    EXPECT_TRUE(vib.has_value());
    if (vib) {
      EXPECT_EQ(vib->token, token);
      EXPECT_EQ(vib->id, 7u);
      EXPECT_EQ(vib->mask, 0x03);
      EXPECT_EQ(vib->levels, (std::array<std::uint8_t, 4>{0, 0, 50, 50}));
      EXPECT_EQ(vib->mode, 1);
    }
    EXPECT_EQ(sim.ctl("action 9 vibration.motor=rt").substr(0, 2), "ok");
    auto act = device::parse_action_request(co_await c.next_of_kind(wire::MSG_ACTION_REQUEST));
    EXPECT_TRUE(act.has_value());
    if (act) {
      EXPECT_EQ(act->request_tag, 9u);
      EXPECT_EQ(act->text, "vibration.motor=rt");
    }

    // What the program sends back is recorded: reports, replies, a rumble packet.
    co_await c.send(wire::build_vibration_report({token, 7, 0, {0, 0, 50, 50}, 1, true}));
    co_await c.send(wire::build_action_reply(token, 9, "vibration.motor=rt;vibration.mode=off"));
    wire::LatencyReport lat;
    lat.token = token;
    lat.sample_count = 3;
    lat.median_us = 900;
    co_await c.send(wire::build_latency_report(lat));
    const Bytes rumble = {0x09, 0x00, 0x01, 0x09, 0x00, 0x03, 0x00,
                          0x00, 0x32, 0x32, 0xFF, 0x00, 0xEB};
    auto rumbled = co_await c.transfer(wire::build_out_transfer(c.seq, 0x01, rumble, token));
    EXPECT_EQ(rumbled.second.count, 13u);

    // Counters filled by what this link sent: one vibration report, one action reply, one latency
    // report, the start command and the rumble packet on interrupt OUT, and the 10 reports sent.
    const json st = sim.stats(true);
    EXPECT_EQ(st["counters"]["vibration_reports"], 1);
    EXPECT_EQ(st["vibration_reports"][0]["id"], 7);
    EXPECT_EQ(st["vibration_reports"][0]["last"], true);
    EXPECT_EQ(st["action_replies"][0]["tag"], 9);
    EXPECT_EQ(st["action_replies"][0]["text"], "vibration.motor=rt;vibration.mode=off");
    EXPECT_EQ(st["latency_reports"][0]["median_us"], 900);
    const json& d = st["devices"][0];
    EXPECT_EQ(d["token"], token);
    EXPECT_EQ(d["started"], true);
    EXPECT_EQ(d["gip_out"]["0x05"], 1);
    EXPECT_EQ(d["gip_out"]["0x09"], 1);
    EXPECT_EQ(d["rumble"][0], "09 00 01 09 00 03 00 00 32 32 ff 00 eb");
    EXPECT_EQ(d["reports_sent"], 10);
    EXPECT_FALSE(d["claimed_by"].is_null());
    // One entry per input report sent, matching the 10 counted above.
    EXPECT_EQ(st["sends"].size(), 10u);
    const std::uint64_t now = monotonic_ns();
    for (const auto& s : st["sends"]) {
      EXPECT_LE(s["ns"].get<std::uint64_t>(), now);
      // The sends were stamped within the last 30 s on the same monotonic clock as monotonic_ns,
      // so each lies between now minus 30 s and now.
      EXPECT_GT(s["ns"].get<std::uint64_t>(), now - 30'000'000'000ull);
    }

    // The heartbeat keeps coming while nothing else happens.
    const int before = c.heartbeats;
    // Raw reads with a 3 s deadline each, so two heartbeats must come with nothing else on the
    // link; next() would hide them.
    while (c.heartbeats < before + 2) {
      auto f = co_await read_wire_frame(*c.reader, 3s);
      if (!f.ok()) throw std::runtime_error("no heartbeat: " + f.error().text());
      if (auto* k = std::get_if<wire::ControlFrame>(&*f);
          k && !k->body.empty() && k->body[0] == wire::MSG_HEARTBEAT)
        ++c.heartbeats;
    }

    // The closing claim and the half-close: the phone lets go and closes its side too.
    co_await c.send(wire::build_token_message(wire::MSG_CLAIM, token));
    auto after_release = co_await c.transfer(
        wire::build_control_transfer(c.seq, {0x80, 0x06, 0x00, 0x01, 0, 0, 0x12, 0}, {}, token));
    EXPECT_LT(after_release.second.status, 0) << "the closing claim released the device";
    EXPECT_TRUE(sim.stats()["devices"][0]["claimed_by"].is_null());
    // Only the sending half is closed; reading goes on until the phone closes its side, which must
    // show as end of file rather than a timeout.
    c.writer->shutdown_send();
    for (;;) {
      auto f = co_await read_wire_frame(*c.reader, 5s);
      if (!f.ok()) {
        EXPECT_EQ(f.error().text(), asio::error::make_error_code(asio::error::eof).message());
        break;
      }
    }
  };
  ASSERT_TRUE(run(session)) << sim.log();
  // Checked again after the coroutine ends, so the release also holds once the link is gone.
  EXPECT_TRUE(sim.stats()["devices"][0]["claimed_by"].is_null());

  // A new link after the used-up one: the device is free and granted again; "drop" ends it.
  auto again = [&]() -> asio::awaitable<void> {
    Client c = co_await open_plain(sim.port());
    co_await c.login();
    auto rec = co_await c.offer();
    // Same token as in the first session, so tokens are kept across links and the released device
    // shows as not in use.
    EXPECT_EQ(rec.token, token);
    EXPECT_FALSE(rec.in_use);
    EXPECT_EQ(co_await c.claim(token), token);
    // "drop" reports one link dropped, this one, and reads then go on until an error.
    EXPECT_EQ(sim.ctl("drop"), "ok dropped=1\n");
    auto f = co_await read_wire_frame(*c.reader, 5s);
    while (f.ok()) f = co_await read_wire_frame(*c.reader, 5s);
    // The error must not be the silence deadline, so the link really closed instead of just going
    // quiet.
    EXPECT_NE(f.error().text(), wire::silence_text());
  };
  ASSERT_TRUE(run(again)) << sim.log();
}

TEST(PhoneSimE2E, NoiseFirstContactPinsTheStateKeyAndRekeyChangesIt) {
  test::TempDir dir;
  SimProcess sim(dir);
  // The tests reach the simulator's encrypted listener at the port after the plain one.
  const auto noise_port = static_cast<std::uint16_t>(sim.port() + 1);
  noise::PublicKey first_key{};
  auto session = [&]() -> asio::awaitable<void> {
    NoiseOpen o = co_await open_noise(noise_port, noise::MODE_FIRST_CONTACT);
    EXPECT_EQ(o.server_id, kServerId);
    EXPECT_EQ(o.status, 0);
    if (!o.client || !o.server_static) throw std::runtime_error("no encrypted link");
    // The key seen in the handshake must be the one kept in the state folder, the key a first
    // contact pins.
    EXPECT_EQ(*o.server_static, sim.static_public());
    first_key = *o.server_static;
    Client& c = *o.client;
    co_await c.login();
    auto rec = co_await c.offer();
    EXPECT_EQ(rec.vendor_id, 0x3285);
    EXPECT_EQ(co_await c.claim(rec.token), rec.token);
    auto dev = co_await c.transfer(wire::build_control_transfer(
        c.seq, {0x80, 0x06, 0x00, 0x01, 0, 0, 0x12, 0}, {}, rec.token));
    EXPECT_EQ(dev.second.status, 0);
    EXPECT_EQ(dev.second.data.size(), 18u);
    EXPECT_EQ(sim.ctl("vibrate id=3").substr(0, 2), "ok");
    auto vib = wire::decode_vibration_request(co_await c.next_of_kind(wire::MSG_VIBRATION_REQUEST));
    EXPECT_TRUE(vib && vib->id == 3u);
  };
  ASSERT_TRUE(run(session)) << sim.log();

  // The reply to rekey starts with "ok public=", and the state file is rewritten, as static_public
  // shows below.
  EXPECT_EQ(sim.ctl("rekey").substr(0, 10), "ok public=");
  auto after = [&]() -> asio::awaitable<void> {
    // Pinned mode still connects after the rekey, but the handshake now shows a key different from
    // the one seen first and equal to the new file.
    NoiseOpen o = co_await open_noise(noise_port, noise::MODE_PINNED);
    EXPECT_EQ(o.status, 0);
    if (!o.server_static) throw std::runtime_error("no handshake");
    EXPECT_NE(*o.server_static, first_key);
    EXPECT_EQ(*o.server_static, sim.static_public());
  };
  ASSERT_TRUE(run(after)) << sim.log();
}

TEST(PhoneSimE2E, NoiseStatusBytesAndOneTimePairing) {
  test::TempDir dir;
  SimProcess sim(dir);
  const auto noise_port = static_cast<std::uint16_t>(sim.port() + 1);
  // Each probe opens one encrypted connection; when it is accepted it also logs in and takes the
  // offer, so status 0 proves a working link.
  auto status_of = [&](std::uint8_t mode, std::optional<std::string> code = std::nullopt) {
    std::uint8_t status = 0xFF;
    auto probe = [&]() -> asio::awaitable<void> {
      NoiseOpen o = co_await open_noise(noise_port, mode, code);
      status = o.status;
      if (o.client) {
        co_await o.client->login();
        auto rec = co_await o.client->offer();
        EXPECT_EQ(rec.vendor_id, 0x3285);
      }
    };
    EXPECT_TRUE(run(probe)) << sim.log();
    return status;
  };
  struct Step {
    const char* ctl;  // sent first when not empty
    std::uint8_t mode;
    std::optional<std::string> code;
    std::uint8_t status;
  } steps[] = {
      {"", noise::MODE_PAIRING, "123456", 2},  // pairing not open
      {"pair 123456", noise::MODE_PAIRING, "123456", 0},
      {"", noise::MODE_PAIRING, "123456", 2},  // the pairing window closed after its use
      {"refuse 3", noise::MODE_FIRST_CONTACT, std::nullopt, 3},
      {"refuse off", noise::MODE_FIRST_CONTACT, std::nullopt, 0},
      {"", 7, std::nullopt, 4},
      {"withdraw 0x1001", noise::MODE_FIRST_CONTACT, std::nullopt, 1},  // no controller plugged in
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.ctl) + " mode " + std::to_string(s.mode));
    // An empty ctl string means no command is sent before the probe.
    if (*s.ctl != '\0') {
      EXPECT_EQ(sim.ctl(s.ctl), "ok\n");
    }
    EXPECT_EQ(status_of(s.mode, s.code), s.status);
  }
}

TEST(PhoneSimE2E, OutstandingTransfersNewOffersWithdrawAndSilence) {
  test::TempDir dir;
  SimProcess sim(dir);
  auto session = [&]() -> asio::awaitable<void> {
    Client c = co_await open_plain(sim.port());
    co_await c.login();
    auto rec = co_await c.offer();
    const std::uint32_t token = rec.token;
    EXPECT_EQ(co_await c.claim(token), token);
    auto cfg = co_await c.transfer(
        wire::build_control_transfer(c.seq, {0x00, 0x09, 0x01, 0, 0, 0, 0, 0}, {}, token));
    EXPECT_EQ(cfg.second.status, 0);

    // Two IN transfers outstanding, as a host driver keeps them: answered in order, one announce
    // each, 500 ms apart.
    auto a = wire::build_in_transfer(c.seq, 0x02, 64, token);
    auto b = wire::build_in_transfer(c.seq, 0x02, 64, token);
    const auto pa = a.our_pointer, pb = b.our_pointer;
    co_await c.send(a.body);
    co_await c.send(b.body);
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> at;
    while (order.size() < 2) {
      auto body = co_await c.next_of_kind(wire::MSG_TRANSFER_RESULT);
      auto done = wire::decode_transfer_result(body);
      if (!done) continue;
      // Each result carries 32 bytes of data and is followed by its timing frame, whose server
      // time is kept.
      EXPECT_EQ(done->data.size(), 32u);
      order.push_back(done->our_pointer);
      auto t = wire::decode_transfer_timing(co_await c.next_of_kind(wire::MSG_TRANSFER_TIMING));
      at.push_back(t ? t->server_us : 0);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{pa, pb}));
    // 50 ms under the 500 ms spacing; if the second came first, the unsigned difference would
    // wrap, but then the order check above already fails.
    EXPECT_GE(at[1] - at[0], 450'000u);

    // A controller plugged in later reaches a client that asked for the offer.
    const std::string file = std::string(TARVELLON_TESTDATA_DIR) + "/gip/045e_02d1.hex";
    EXPECT_EQ(sim.ctl("offer 045e:02d1 file=" + file + " name=Pad2"), "ok token=0x1002\n");
    std::optional<device::DeviceRecord> added;
    // Records arrive for every device, not only the new one; the loop reads until token 0x1002
    // shows up, checking the record for this link's claimed device on the way.
    while (!added || added->token != 0x1002) {
      added = device::parse_device_record(co_await c.next_record(device::DEVICE_RECORD_LEN));
      if (!added) throw std::runtime_error("device record does not parse");
      if (added->token == token) {
        EXPECT_TRUE(added->in_use) << "claimed by this link";
      }
    }
    EXPECT_EQ(added->product_id, 0x02d1);
    EXPECT_EQ(added->name, "Pad2");

    // Pulling the controller out fails the transfer waiting on it, and later ones. The new pad
    // is never configured, so it has nothing to send: its IN transfer waits until the pull.
    const std::uint32_t pad2 = added->token;
    EXPECT_EQ(co_await c.claim(pad2), pad2);
    auto waiting = wire::build_in_transfer(c.seq, 0x01, 64, pad2);  // its GIP IN endpoint, 0x81
    const auto pw = waiting.our_pointer;
    co_await c.send(waiting.body);
    co_await c.send(wire::build_clock_probe(1));
    (void)co_await c.next_of_kind(wire::MSG_CLOCK_REPLY);  // the transfer is queued by now
    EXPECT_EQ(sim.ctl("withdraw 0x1002"), "ok\n");
    // Only the transfer already waiting on the pulled pad gets this result, with status -19.
    auto gone = wire::decode_transfer_result(co_await c.next_of_kind(wire::MSG_TRANSFER_RESULT));
    EXPECT_TRUE(gone.has_value());
    if (gone) {
      EXPECT_EQ(gone->our_pointer, pw);
      EXPECT_EQ(gone->status, -19);
    }
    auto later = co_await c.transfer(
        wire::build_control_transfer(c.seq, {0x80, 0x06, 0, 1, 0, 0, 0x12, 0}, {}, pad2));
    // A transfer sent after the pull fails with the same status, so the device stays gone for this
    // link.
    EXPECT_EQ(later.second.status, -19);

    // Silent: nothing at all arrives, so a reader's deadline fires; then the heartbeat is back.
    EXPECT_EQ(sim.ctl("silent on"), "ok\n");
    // A frame already on its way when the phone fell silent may still arrive; after that, a
    // heartbeat would come within 2.5 s if the phone were not silent.
    const auto fell_silent = std::chrono::steady_clock::now();
    // Frames arriving in the first 500 ms are skipped; a frame after that ends the loop with
    // success and fails the check below.
    auto quiet = co_await read_wire_frame(*c.reader, 2500ms);
    while (quiet.ok() && std::chrono::steady_clock::now() - fell_silent < 500ms) {
      quiet = co_await read_wire_frame(*c.reader, 2500ms);
    }
    EXPECT_FALSE(quiet.ok());
    if (!quiet.ok()) {
      // The error must be the reader's deadline, not a closed link.
      EXPECT_EQ(quiet.error().text(), wire::silence_text());
    }
    EXPECT_EQ(sim.ctl("silent off"), "ok\n");
    // With silence off, a frame must come within 2.5 s again.
    auto beat = co_await read_wire_frame(*c.reader, 2500ms);
    EXPECT_TRUE(beat.ok());
  };
  ASSERT_TRUE(run(session)) << sim.log();
}

}  // namespace
}  // namespace tarvellon
