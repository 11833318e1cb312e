// Runs the real `usbip` stand-in against a small USB/IP device server in the test: attach,
// enumeration, input reports, OUT transfers, unlinks, the port listing and detach, as the
// program and the benchmarks will see them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_stack.hpp"
#include "protocol/descriptor_tree.hpp"
#include "protocol/records.hpp"
#include "protocol/usbip_header.hpp"
#include "support/listener.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvellon::protocol;
using Bytes = std::vector<std::uint8_t>;
using SetupPacket = std::array<std::uint8_t, 8>;
using e2e::hex;
using e2e::monotonic_ns;
using e2e::wait_until;

// What these tests wait for comes within milliseconds; look often.
constexpr auto kPoll = std::chrono::milliseconds(10);

const std::string kTool = e2e::kToolDir + "/usbip";

// The two lines of a testdata/gip file: device descriptor, configuration set.
std::pair<Bytes, Bytes> descriptors(const std::string& name) {
  std::ifstream in(std::string(TARVELLON_TESTDATA_DIR) + "/gip/" + name);
  std::pair<Bytes, Bytes> out;
  for (Bytes* target : {&out.first, &out.second}) {
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    unsigned v = 0;
    while (words >> std::hex >> v) target->push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Ended, or ended and waiting to be reaped by whoever adopted it.
bool process_ended(int pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A USB/IP server exporting one GIP controller (045e:02ea): it answers the import and the
// control requests, sends an announce once configured, and its input reports once the host
// has sent the start command. Like the program, it answers an unlink at once with status 0 and
// still completes the unlinked transfer later.
class DeviceServer {
 public:
  struct Sent {
    std::uint32_t seqnum;
    Bytes packet;
  };

  // stalls: how many control requests, from the first on, are answered with a stall.
  explicit DeviceServer(std::vector<Bytes> reports, bool refuse_import = false, int stalls = 0)
      : reports_(std::move(reports)), refuse_import_(refuse_import), stalls_left_(stalls) {
    std::tie(device_, config_) = descriptors("045e_02ea.hex");
    thread_ = std::thread([this] { run(); });
  }
  ~DeviceServer() {
    stop_ = true;
    thread_.join();
  }
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // Ends the imported connection from the device side, as when the controller goes away.
  void drop_connection() { drop_ = true; }

  std::vector<SetupPacket> control_setups() const {
    return locked([this] { return setups_; });
  }
  std::vector<Bytes> out_packets() const {
    return locked([this] { return out_packets_; });
  }
  std::vector<Sent> sent() const {
    return locked([this] { return sent_; });
  }
  std::vector<std::uint32_t> unlink_targets() const {
    return locked([this] { return unlinks_; });
  }
  std::vector<CmdSubmit> in_submits() const {
    return locked([this] { return in_submits_; });
  }
  std::size_t most_outstanding() const {
    return locked([this] { return most_outstanding_; });
  }
  bool unlinks_name_in_transfers() const {
    return locked([this] { return unlinks_valid_; });
  }
  bool connection_closed() const {
    return locked([this] { return closed_; });
  }
  std::size_t packets_total() const { return reports_.size() + 1; }

 private:
  template <class F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard lock(mutex_);
    return f();
  }

  // False when the peer closed, on an error, or when the test ends.
  bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      if (stop_ || drop_) return false;
      ssize_t n = ::recv(fd, data, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static void write_all(int fd, const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  static Bytes header_bytes(const UsbipHeader& h, const Bytes& data = {}) {
    auto head = encode_usbip_header(h);
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  void run() {
    while (!stop_) {
      pollfd pfd{listener_.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) != 1) continue;
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tick{0, 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::array<std::uint8_t, IMPORT_REQUEST_SIZE> request{};
    if (!read_exact(fd, request.data(), request.size())) return;
    const OpHeader op = decode_op_header(
        std::span<const std::uint8_t, OP_HEADER_SIZE>(request.data(), OP_HEADER_SIZE));
    const std::string busid = decode_busid_field(std::span<const std::uint8_t, BUSID_FIELD_SIZE>(
        request.data() + OP_HEADER_SIZE, BUSID_FIELD_SIZE));
    if (op.code != OP_REQ_IMPORT || busid != "1-1" || refuse_import_) {
      write_all(fd, Bytes(IMPORT_REFUSAL.begin(), IMPORT_REFUSAL.end()));
      return;
    }
    Bytes blob = device_;
    blob.insert(blob.end(), config_.begin(), config_.end());
    auto reply = encode_import_reply(exported_device(*parse_descriptor_tree(blob)));
    write_all(fd, Bytes(reply->begin(), reply->end()));

    std::deque<std::uint32_t> in_queue;  // outstanding IN submits on the interrupt endpoint
    std::deque<Bytes> packets;           // waiting for an IN submit
    std::array<std::uint8_t, USBIP_HEADER_SIZE> head{};
    while (read_exact(fd, head.data(), head.size())) {
      auto cmd = decode_usbip_command(head);
      if (!cmd) return;
      if (const auto* u = std::get_if<CmdUnlink>(&cmd->body)) {
        std::lock_guard lock(mutex_);
        // The target may have completed already (its reply crossing the unlink), but it must be
        // an interrupt IN transfer of this connection, unlinked once.
        if (std::find(in_seqnums_.begin(), in_seqnums_.end(), u->unlink_seqnum) ==
                in_seqnums_.end() ||
            std::find(unlinks_.begin(), unlinks_.end(), u->unlink_seqnum) != unlinks_.end()) {
          unlinks_valid_ = false;
        }
        unlinks_.push_back(u->unlink_seqnum);
        write_all(fd, header_bytes(make_ret_unlink(cmd->seqnum)));
        continue;
      }
      const CmdSubmit& s = std::get<CmdSubmit>(cmd->body);
      Bytes out;
      if (cmd->direction == USBIP_DIR_OUT && s.transfer_buffer_length > 0) {
        out.resize(static_cast<std::size_t>(s.transfer_buffer_length));
        if (!read_exact(fd, out.data(), out.size())) return;
      }
      if (cmd->ep == 0) {
        control(fd, cmd->seqnum, s.setup, packets);
      } else if (cmd->direction == USBIP_DIR_IN && cmd->ep == 2) {
        std::lock_guard lock(mutex_);
        in_submits_.push_back(s);
        in_seqnums_.push_back(cmd->seqnum);
        in_queue.push_back(cmd->seqnum);
      } else if (cmd->direction == USBIP_DIR_OUT && cmd->ep == 2) {
        {
          std::lock_guard lock(mutex_);
          out_packets_.push_back(out);
        }
        write_all(fd, header_bytes(
                          make_ret_submit(cmd->seqnum, 0, static_cast<std::int32_t>(out.size()))));
        // The start command: the pad begins to report.
        if (out.size() == 5 && out[0] == 0x05 && out[1] == 0x20 && out[3] == 0x01 && !started_) {
          started_ = true;
          packets.insert(packets.end(), reports_.begin(), reports_.end());
        }
      } else {
        write_all(fd, header_bytes(make_ret_submit(cmd->seqnum, -32, 0)));  // stall
      }
      {
        std::lock_guard lock(mutex_);
        // Unlinked transfers stay here until completed, like the program keeps them pending.
        most_outstanding_ = std::max(most_outstanding_, in_queue.size());
      }
      while (!in_queue.empty() && !packets.empty()) {
        const std::uint32_t seq = in_queue.front();
        in_queue.pop_front();
        Bytes packet = std::move(packets.front());
        packets.pop_front();
        write_all(fd,
                  header_bytes(make_ret_submit(seq, 0, static_cast<std::int32_t>(packet.size())),
                               packet));
        std::lock_guard lock(mutex_);
        sent_.push_back({seq, std::move(packet)});
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  void control(int fd, std::uint32_t seqnum, const SetupPacket& setup, std::deque<Bytes>& packets) {
    {
      std::lock_guard lock(mutex_);
      setups_.push_back(setup);
    }
    const std::size_t w_length = static_cast<std::size_t>(setup[6] | (setup[7] << 8));
    if (stalls_left_ > 0) {
      --stalls_left_;
      write_all(fd, header_bytes(make_ret_submit(seqnum, -32, 0)));
    } else if (setup[0] == 0x80 && setup[1] == 0x06 && (setup[3] == 0x01 || setup[3] == 0x02)) {
      const Bytes& source = setup[3] == 0x01 ? device_ : config_;
      Bytes data(source.begin(),
                 source.begin() + static_cast<std::ptrdiff_t>(std::min(w_length, source.size())));
      write_all(fd, header_bytes(make_ret_submit(seqnum, 0, static_cast<std::int32_t>(data.size())),
                                 data));
    } else if (setup[0] == 0x00 && setup[1] == 0x09) {
      write_all(fd, header_bytes(make_ret_submit(seqnum, 0, 0)));
      // Configured: the pad announces itself.
      packets.push_back(Bytes{0x02, 0x20, 0x01, 0x1c, 0x7e, 0xed, 0x82, 0xc6, 0x8b, 0xda, 0x00,
                              0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    } else {
      write_all(fd, header_bytes(make_ret_submit(seqnum, -32, 0)));
    }
  }

  const std::vector<Bytes> reports_;
  const bool refuse_import_;
  Bytes device_, config_;
  test::Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  int stalls_left_;       // server thread only
  bool started_ = false;  // server thread only
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<SetupPacket> setups_;
  std::vector<Bytes> out_packets_;
  std::vector<Sent> sent_;
  std::vector<std::uint32_t> unlinks_;
  std::vector<CmdSubmit> in_submits_;
  std::vector<std::uint32_t> in_seqnums_;
  std::size_t most_outstanding_ = 0;
  bool unlinks_valid_ = true;
  bool closed_ = false;
};

std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

// One input report (type 0x20) per index, each with its own bytes.
std::vector<Bytes> input_reports(std::size_t count) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto b = static_cast<std::uint8_t>(i);
    out.push_back(Bytes{0x20, 0x00, static_cast<std::uint8_t>(i + 1), 0x0e, b,
                        static_cast<std::uint8_t>(~b), 0x00, 0x01, 0x10, 0x02, b, 0x7f, 0x00, 0x80,
                        0x55, b, 0xaa, 0x01});
  }
  return out;
}

class UsbipToolE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    // Hosts still running (a failed test) are ended by their recorded pid.
    std::error_code ec;
    for (auto it = fs::directory_iterator(state_dir(), ec); !ec && it != fs::directory_iterator();
         ++it) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("port-") || !name.ends_with(".json")) continue;
      auto j = nlohmann::json::parse(test::read_file(it->path().string()), nullptr, false);
      if (j.is_object() && j.contains("pid") && j["pid"].get<int>() > 0)
        ::kill(j["pid"].get<int>(), SIGKILL);
    }
    // Every host has ended; what they wrote on their way out (sanitizer reports included) is in
    // their logs.
    EXPECT_TRUE(wait_until(
        [&] {
          return std::all_of(hosts_.begin(), hosts_.end(),
                             [](int pid) { return process_ended(pid); });
        },
        5s, kPoll));
    for (auto it = fs::directory_iterator(state_dir(), ec); !ec && it != fs::directory_iterator();
         ++it) {
      if (it->path().extension() != ".log") continue;
      const std::string log = test::read_file(it->path().string());
      for (const char* bad : {"Sanitizer", "runtime error", "protocol error"}) {
        EXPECT_EQ(log.find(bad), std::string::npos) << it->path() << ":\n" << log;
      }
    }
  }

  std::string state_dir() const { return tmp_.path() + "/state"; }
  e2e::Finished tool(const std::vector<std::string>& args, std::uint32_t unlink_every = 0) const {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_to_end(argv, {"TARVELLON_USBIP_STATE=" + state_dir(),
                                  "TARVELLON_USBIP_UNLINK_EVERY=" + std::to_string(unlink_every)});
  }
  e2e::Finished attach(std::uint16_t tcp_port, std::uint32_t unlink_every = 0) {
    e2e::Finished r = tool({"--tcp-port", std::to_string(tcp_port), "attach", "-r", "127.0.0.1",
                            "-b", "1-1", "--terse"},
                           unlink_every);
    if (r.exit_code == 0) {
      auto j = nlohmann::json::parse(
          test::read_file(state_dir() + "/port-" + last_line(r.out) + ".json"), nullptr, false);
      if (j.is_object()) hosts_.push_back(j.value("pid", 0));
    }
    return r;
  }
  nlohmann::json stats(const std::string& port, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"stats", "-p", port};
    args.insert(args.end(), extra.begin(), extra.end());
    e2e::Finished r = tool(args);
    if (r.exit_code != 0) return nlohmann::json{{"failed", r.err}};
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  test::TempDir tmp_;
  std::vector<int> hosts_;
};

TEST_F(UsbipToolE2E, AttachEnumeratesStreamsReportsSendsAndDetaches) {
  const auto reports = input_reports(40);
  DeviceServer server(reports);
  const std::uint64_t before = monotonic_ns();
  const e2e::Finished attached = attach(server.port());
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  EXPECT_EQ(last_line(attached.out), "1");
  EXPECT_EQ(attached.err, "");

  // The announce and every input report reach the host.
  ASSERT_TRUE(
      wait_until([&] { return server.sent().size() == server.packets_total(); }, 10s, kPoll));
  nlohmann::json s;
  ASSERT_TRUE(wait_until(
      [&] {
        s = stats("1", {"--times", "--reports"});
        return s.value("reports", 0u) == server.packets_total();
      },
      10s, kPoll))
      << s.dump();
  const std::uint64_t after = monotonic_ns();

  // Enumeration as a host driver does it, in this order.
  const std::vector<SetupPacket> expected_setups = {
      {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00},
      {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00},
      {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00},
      {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x60, 0x00},
      {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}};
  EXPECT_EQ(server.control_setups(), expected_setups);
  EXPECT_EQ(s["state"], "configured");

  // Two interrupt IN transfers on the endpoint the descriptors name, never more at a time.
  const auto submits = server.in_submits();
  ASSERT_GE(submits.size(), server.packets_total());
  for (const auto& sub : submits) {
    EXPECT_EQ(sub.transfer_buffer_length, 64);
    EXPECT_EQ(sub.interval, 4);
  }
  EXPECT_EQ(server.most_outstanding(), 2u);
  EXPECT_EQ(s["in_endpoint"], 0x82);
  EXPECT_EQ(s["outstanding_in"], 2);

  // The announce is answered with the start command, once.
  ASSERT_FALSE(server.out_packets().empty());
  EXPECT_EQ(server.out_packets()[0], (Bytes{0x05, 0x20, 0x01, 0x01, 0x00}));
  EXPECT_EQ(s["announces"], 1);
  EXPECT_EQ(s["starts_sent"], 1);

  // Every packet byte for byte, in order, with receive times on this machine's monotonic clock.
  std::vector<std::string> expected_hex;
  for (const auto& sent : server.sent()) expected_hex.push_back(hex(sent.packet));
  EXPECT_EQ(s["recent_reports"].get<std::vector<std::string>>(), expected_hex);
  EXPECT_EQ(s["last_report"], hex(reports.back()));
  const auto times = s["times_ns"].get<std::vector<std::uint64_t>>();
  ASSERT_EQ(times.size(), server.packets_total());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], i == 0 ? before : times[i - 1]);
    EXPECT_LE(times[i], after);
  }
  EXPECT_EQ(s["errors"], 0) << s["last_error"];
  EXPECT_EQ(s["unlinks"], 0);

  // An OUT transfer pushed from the driver side reaches the device.
  const Bytes rumble = {0x09, 0x00, 0x02, 0x09, 0x00, 0x0f, 0x00,
                        0x00, 0x40, 0x40, 0x20, 0x00, 0x01};
  const e2e::Finished sent = tool({"send", "-p", "1", hex(rumble)});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_EQ(server.out_packets().size(), 2u);
  EXPECT_EQ(server.out_packets()[1], rumble);
  EXPECT_EQ(stats("1")["out_transfers"], 2);

  // The port listing names the attachment as the program looks for it.
  const std::string needle = "usbip://127.0.0.1:" + std::to_string(server.port()) + "/1-1";
  e2e::Finished listing = tool({"port"});
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_NE(listing.out.find("Port 01: <Port in Use> at Full Speed(12Mbps)\n"), std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find(needle), std::string::npos) << listing.out;

  // Detach closes the connection and frees the port.
  const e2e::Finished detached = tool({"detach", "-p", "1"});
  EXPECT_EQ(detached.exit_code, 0) << detached.err;
  EXPECT_NE(detached.out.find("port 1"), std::string::npos) << detached.out;
  EXPECT_TRUE(wait_until([&] { return server.connection_closed(); }, 5s, kPoll));
  listing = tool({"port"});
  EXPECT_EQ(listing.out.find("Port "), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find(needle), std::string::npos) << listing.out;
  EXPECT_FALSE(fs::exists(state_dir() + "/port-1.json"));
  EXPECT_NE(tool({"detach", "-p", "1"}).exit_code, 0);
}

TEST_F(UsbipToolE2E, UnlinkedTransfersAreReplacedAndTheirLateDataDropped) {
  DeviceServer server(input_reports(30));
  const e2e::Finished attached = attach(server.port(), 4);
  ASSERT_EQ(attached.exit_code, 0) << attached.err;

  ASSERT_TRUE(
      wait_until([&] { return server.sent().size() == server.packets_total(); }, 10s, kPoll));
  nlohmann::json s;
  ASSERT_TRUE(wait_until(
      [&] {
        s = stats("1", {"--reports"});
        return s.value("reports", 0u) + s.value("late_completions", 0u) == server.packets_total();
      },
      10s, kPoll))
      << s.dump();

  const auto unlinked = server.unlink_targets();
  ASSERT_FALSE(unlinked.empty());
  EXPECT_TRUE(server.unlinks_name_in_transfers());
  EXPECT_EQ(s["unlinks"], unlinked.size());
  // What the host keeps is exactly what was sent on transfers it had not unlinked, in order.
  std::vector<std::string> kept;
  std::size_t late = 0;
  for (const auto& sent : server.sent()) {
    if (std::find(unlinked.begin(), unlinked.end(), sent.seqnum) != unlinked.end()) {
      ++late;
    } else {
      kept.push_back(hex(sent.packet));
    }
  }
  ASSERT_GT(late, 0u);
  EXPECT_EQ(s["late_completions"], late);
  EXPECT_EQ(s["recent_reports"].get<std::vector<std::string>>(), kept);
  // Each unlink is followed by a fresh submit: two transfers stay outstanding.
  EXPECT_EQ(s["outstanding_in"], 2);
  EXPECT_EQ(s["errors"], 0) << s["last_error"];
}

TEST_F(UsbipToolE2E, DeviceClosingTheConnectionFreesThePort) {
  DeviceServer server(input_reports(3));
  ASSERT_EQ(attach(server.port()).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return stats("1").value("reports", 0u) == server.packets_total(); },
                         10s, kPoll));
  // A second attach takes the next port; a freed port is reused.
  DeviceServer second(input_reports(1));
  const e2e::Finished other = attach(second.port());
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(last_line(other.out), "2");

  server.drop_connection();
  EXPECT_TRUE(wait_until([&] { return tool({"port"}).out.find("Port 01:") == std::string::npos; },
                         5s, kPoll));
  EXPECT_NE(tool({"port"}).out.find("Port 02:"), std::string::npos);
  EXPECT_NE(tool({"stats", "-p", "1"}).exit_code, 0);

  DeviceServer third(input_reports(1));
  const e2e::Finished again = attach(third.port());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(last_line(again.out), "1");
  EXPECT_EQ(tool({"detach", "-p", "1"}).exit_code, 0);
  EXPECT_EQ(tool({"detach", "-p", "2"}).exit_code, 0);
}

TEST_F(UsbipToolE2E, EnumerationIsRetriedThenGivenUpWithThePortInUse) {
  const SetupPacket dev64 = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};
  struct Case {
    int stalls;
    std::string state;
    std::size_t attempts;
    std::size_t errors;
    std::size_t setups;  // control requests the device saw
  };
  // One stall: the second attempt enumerates. Three: every attempt fails at its first request.
  const std::vector<Case> cases = {{1, "configured", 2, 1, 6}, {3, "failed", 3, 3, 3}};
  for (const auto& c : cases) {
    DeviceServer server(input_reports(2), false, c.stalls);
    const e2e::Finished attached = attach(server.port());
    ASSERT_EQ(attached.exit_code, 0) << attached.err;
    nlohmann::json s;
    ASSERT_TRUE(wait_until(
        [&] {
          s = stats("1");
          return s.value("state", "") == c.state;
        },
        10s, kPoll))
        << s.dump();
    EXPECT_EQ(s["enumeration_attempts"], c.attempts);
    EXPECT_EQ(s["errors"], c.errors);
    EXPECT_NE(s["last_error"].get<std::string>().find("GET_DESCRIPTOR(device, 64): status -32"),
              std::string::npos)
        << s["last_error"];
    const auto setups = server.control_setups();
    ASSERT_EQ(setups.size(), c.setups);
    for (int i = 0; i < std::min<int>(c.stalls + 1, static_cast<int>(setups.size())); ++i) {
      EXPECT_EQ(setups[static_cast<std::size_t>(i)], dev64) << i;
    }
    // A device that never enumerates still holds its hub port until detached.
    EXPECT_NE(tool({"port"}).out.find("Port 01:"), std::string::npos);
    EXPECT_EQ(tool({"detach", "-p", "1"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return server.connection_closed(); }, 5s, kPoll));
  }
}

TEST_F(UsbipToolE2E, FailedAttachExitsNonZeroWithTheReasonLast) {
  DeviceServer refusing({}, true);
  std::uint16_t closed_port = 0;
  {
    DeviceServer gone({});
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::uint16_t port;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"import refused", refusing.port(), "refused"},
      {"nothing listening", closed_port, "cannot connect"},
  };
  for (const auto& c : cases) {
    const e2e::Finished r = attach(c.port);
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(last_line(r.err).find(c.reason), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_EQ(tool({"port"}).out.find("Port "), std::string::npos);
}

}  // namespace
}  // namespace tarvellon
