// The session against the fake phone, in process. The test plays the driver on the USB/IP port
// itself; the driver tool is nowhere to be found, so the attach tasks only report that.
#include "runtime/session.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "host/log.hpp"
#include "protocol/records.hpp"
#include "relay_fixtures.hpp"
#include "runtime/offers.hpp"
#include "support/async_run.hpp"
#include "support/fake_phone.hpp"
#include "support/page_events.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Token of the device the tests expect to be chosen; the phone's grant echoes it unless a script
// sets another.
constexpr std::uint32_t kToken = 0x1001;

// Polls `cond` for up to 5 s. A macro, not a function taking a predicate: a lambda (or a
// std::function made from one) inside a co_await expression is destroyed twice by GCC 12.
#define WAIT_UNTIL(cond)                                                \
  for (int wait_round = 0; wait_round < 500 && !(cond); ++wait_round) { \
    co_await test::sleep_for(std::chrono::milliseconds(10));            \
  }

// Builds a device record with the given identity and token; all other fields keep their defaults.
device::DeviceRecord record(std::uint16_t vid, std::uint16_t pid, std::string meta,
                            std::string name, std::uint32_t token) {
  device::DeviceRecord r;
  r.vendor_id = vid;
  r.product_id = pid;
  r.meta = std::move(meta);
  r.name = std::move(name);
  r.token = token;
  return r;
}

// Wraps a record as a record frame of the fixed device-record length.
wire::WireFrame record_frame(const device::DeviceRecord& r) {
  return wire::RecordFrame{device::DEVICE_RECORD_LEN, device::device_record_frame_body(r)};
}

// Reads the descriptor fixture as whitespace-separated hexadecimal tokens, one byte per token; if
// the file is missing, the loop never runs and the result is empty.
Bytes descriptors() {
  std::ifstream in(std::string(TARVELLON_TESTDATA_DIR) + "/gip/045e_02ea.hex");
  Bytes out;
  std::string token;
  while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

// Gets a free loopback port by binding to port 0 and returns the number the OS assigned; the
// acceptor closes on return, so the session can bind that port later.
std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// The phone's side of the session: the offer (other devices first), the dump, the grant.
struct PhoneScript {
  // Records sent, in this order, in answer to every offer request.
  std::vector<device::DeviceRecord> offer;
  std::uint32_t granted = kToken;
  // Device record bodies sent ahead of the offer, from the offer request numbered
  // `ahead_from_offer` on (0: the first link's).
  std::vector<Bytes> records_ahead{};
  std::size_t ahead_from_offer = 0;
  std::optional<Bytes> dump_body{};  // instead of the dump of the real descriptors
};

// The answer callback is copied into the fake phone and called for each incoming control message.
// The offer counter lives in a shared_ptr, so every copy counts offer requests together, across
// all connections.
test::FakePhoneConfig phone_config(PhoneScript script) {
  test::FakePhoneConfig cfg;
  auto offers = std::make_shared<std::size_t>(0);
  cfg.answer = [script, offers](const wire::Bytes& m) -> std::vector<wire::WireFrame> {
    std::vector<wire::WireFrame> out;
    // An empty message gets no reply, since it has no kind byte to read.
    if (m.empty()) return out;
    if (m[0] == wire::MSG_OFFER_REQUEST) {
      // The post-increment compares the count from before this request. With ahead_from_offer 1,
      // the first offer request (count 0) gets only the offer, and the second and later ones also
      // get the records ahead; with 0, every request gets them.
      if ((*offers)++ >= script.ahead_from_offer) {
        for (const auto& body : script.records_ahead)
          out.push_back(wire::RecordFrame{device::DEVICE_RECORD_LEN, body});
      }
      for (const auto& r : script.offer) out.push_back(record_frame(r));
    } else if (m[0] == wire::MSG_DESCRIPTOR_REQUEST) {
      // Sends the scripted dump body if one is set, otherwise the compressed dump built from the
      // fixture descriptors.
      out.push_back(wire::RecordFrame{
          device::DESCRIPTOR_DUMP_LEN,
          script.dump_body.value_or(device::descriptor_dump_frame_body(descriptors()))});
    } else if (m[0] == wire::MSG_CLAIM) {
      // The grant carries script.granted, which is kToken by default, so a script can make the
      // phone grant a token the client did not claim.
      out.push_back(wire::ControlFrame{wire::build_grant(script.granted)});
    }
    return out;
  };
  return cfg;
}

// This state is shared by each test coroutine and the session it spawns. executor must be assigned
// inside the coroutine before start or import is called.
struct Session : ::testing::Test {
  test::TempDir dir;
  // The data and config variables point into the temporary directory, so the session's files stay
  // there and the config the constructor writes is the one found under the data path.
  test::ScopedEnv data{"LOCALAPPDATA", dir.file("data")};
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
  test::ScopedEnv path{"PATH", dir.file("nothing")};
  // The sender goes to the shared state; the receiver is drained by events().
  std::pair<EventBus::Sender, EventBus::Receiver> bus = EventBus::make(EVENT_BUS_CAPACITY);
  SharedState state = SharedState::create(bus.first);
  std::vector<UiEvent> received;
  // Each fixture instance gets its own port, and the port is also part of the marker text.
  std::uint16_t usbip_port = free_port();
  const std::string marker = "prueba de sesión en el puerto " + std::to_string(usbip_port);
  // Written by the completion handler, which captures its own copy of the shared_ptr; an empty
  // optional means the session is still running.
  std::shared_ptr<std::optional<Status>> ended = std::make_shared<std::optional<Status>>();

  // Writes a config with encryption=0 and resets the globals SELECTED_DEVICE and DEVICE_IN_USE,
  // which outlive each test. The marker is logged last, so count_logged only sees lines from this
  // test.
  Session() {
    std::filesystem::create_directories(dir.file("data") + "/Tarvellon");
    std::ofstream(dir.file("data") + "/Tarvellon/config.ini") << "encryption=0\n";
    SELECTED_DEVICE.set(DEFAULT_SELECTED_DEVICE);
    DEVICE_IN_USE = false;
    app_log(marker);
  }
  // Restores the default selection so one test's choice does not carry into the next.
  ~Session() override { SELECTED_DEVICE.set(DEFAULT_SELECTED_DEVICE); }

  // Spawns run_session on executor. The completion handler ignores any exception and stores the
  // returned status; after an exception, asio hands it an empty optional, so ended stays empty.
  void start(const std::string& address) {
    auto on_end = [e = ended](std::exception_ptr, std::optional<Status> st) { *e = std::move(st); };
    asio::co_spawn(executor, run(state, address, usbip_port), on_end);
  }
  static asio::awaitable<std::optional<Status>> run(SharedState s, std::string address,
                                                    std::uint16_t port) {
    co_return co_await run_session(std::move(s), std::move(address), "pc", port);
  }
  // Lines logged since this test's own marker line (earlier tests log the same texts).
  bool logged(const std::string& text) const { return count_logged(text) > 0; }
  // Walks the recent log and restarts the count at each line ending in this test's marker, so only
  // lines after the last marker count. Lines match by suffix after a space, which skips whatever
  // prefix each log line carries.
  std::size_t count_logged(const std::string& text) const {
    std::size_t n = 0;
    bool after_marker = false;
    for (const auto& line : recent_log()) {
      if (line.ends_with(" " + marker)) {
        after_marker = true;
        n = 0;
      } else if (after_marker && line.ends_with(" " + text)) {
        ++n;
      }
    }
    return n;
  }
  // take_events drains the receiver, so drained events are kept in received and every call filters
  // the whole history by name.
  std::vector<std::string> events(std::string_view name) {
    for (auto& e : test::take_events(bus.second)) received.push_back(std::move(e));
    return test::data_of(received, name);
  }
  // Bumps the reconnect sequence first, then wakes the waiters on the notify.
  void request_reconnect() {
    RECONNECT_SEQ.fetch_add(1);
    RECONNECT_NOTIFY.notify_waiters();
  }
  // The driver's import on the USB/IP port; the connection once the 320-byte reply has come.
  asio::awaitable<std::optional<asio::ip::tcp::socket>> import() {
    // Connects to the session's USB/IP port, sends an import request for "1-1" and reads the full
    // reply; a failed connect or a short read yields nullopt.
    asio::ip::tcp::socket s(executor);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), usbip_port},
                                         asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    const auto request = *protocol::encode_import_request("1-1");
    const Bytes bytes(request.begin(), request.end());
    co_await test::write_bytes(s, bytes);
    auto reply = co_await test::read_exact(s, protocol::IMPORT_REPLY_SIZE);
    if (!reply) co_return std::nullopt;
    co_return std::move(s);
  }

  // Whether anything serves the USB/IP port.
  bool usbip_served() const {
    // Connects synchronously; a refused connection means no listener, which the tests use to show
    // the session never reached the point of serving USB/IP.
    asio::io_context ctx;
    asio::ip::tcp::socket s(ctx);
    std::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), usbip_port}, ec);
    return !ec;
  }
  // The kinds of the control messages the phone's connection `index` received, in order.
  static std::vector<std::uint8_t> kinds(const test::FakePhone& phone, std::size_t index) {
    // Returns empty for a connection index the phone has not seen, and records an empty message as
    // kind 0.
    std::vector<std::uint8_t> out;
    const auto conns = phone.connections();
    if (index < conns.size()) {
      for (const auto& m : conns[index].messages) out.push_back(m.empty() ? 0 : m[0]);
    }
    return out;
  }
  // Gives "<running>" while the session has not ended, "<ok>" on success, and the error text
  // otherwise.
  std::string end_text() const {
    if (!ended->has_value()) return "<running>";
    return (*ended)->ok() ? "<ok>" : (*ended)->error().text();
  }

  // Assigned at the start of each test coroutine; start and import both use it.
  asio::any_io_executor executor;
};

// Bytes that are no LZ4 block: a literal run longer than what follows.
const Bytes kNotLz4 = {0xF0, 0x01, 0x00};

// Compresses n zero bytes as one block, giving a valid LZ4 body whose decompressed length the
// cases place just around a record or dump size.
Bytes compressed_zeros(std::size_t n) {
  return device::compress_block(Bytes(n, 0));
}

// The offer {a, a, b} makes three devices events, yet Pad A is logged and shown in a status only
// once. The session then serves the chosen Pad B until a reconnect request ends it with an ok
// status.
TEST_F(Session, OffersOtherDevicesOnceThenServesTheChosenOneUntilAReconnectRequest) {
  ASSERT_TRUE(test::run_async([this]() -> asio::awaitable<void> {
    executor = co_await asio::this_coro::executor;
    const auto a = record(0x045e, 0x02ea, "Microsoft", "Pad A", 0x2002);
    const auto b = record(0x3285, 0x0689, "Meta B", "Pad B", kToken);
    test::FakePhone phone(executor, phone_config({{a, a, b}}));
    start(phone.address());
    // Waits up to 5 s for the chosen device's meta event; the EXPECT after it fails the test if
    // that event never came.
    WAIT_UNTIL(!events("meta").empty());
    EXPECT_TRUE(!events("meta").empty());

    EXPECT_EQ(events("devices").size(), 3u);
    EXPECT_EQ(count_logged("el servidor ofrece: Microsoft Pad A (045e:02ea)"), 1u);
    const auto statuses = events("status");
    std::size_t offer_statuses = 0;
    for (const auto& s : statuses) {
      if (s.find("Ofrece: Microsoft Pad A (045e:02ea). Esperando el dispositivo elegido "
                 "(3285:0689)…") != std::string::npos) {
        ++offer_statuses;
      }
    }
    EXPECT_EQ(offer_statuses, 1u);
    EXPECT_TRUE(logged("dispositivo: Meta B Pad B (token 0x1001)"));
    // The meta event joins the vendor text with vid:pid and names the phone's address as the
    // server.
    EXPECT_EQ(events("meta").back(), R"({"name":"Pad B","meta":"Meta B · 3285:0689","server":")" +
                                         phone.address() + R"("})");
    EXPECT_EQ(statuses.back(),
              R"({"text":"Mando disponible. Adjuntándolo en Windows…","online":true})");
    EXPECT_FALSE(ended->has_value());

    // A reconnect while the device is being served releases it and ends run_session with an ok
    // status, not an error.
    request_reconnect();
    WAIT_UNTIL(ended->has_value());
    EXPECT_TRUE(ended->has_value());
    EXPECT_TRUE(ended->has_value() && (*ended)->ok());
    EXPECT_TRUE(logged("cambio de dispositivo pedido: se suelta el actual y se reconecta"));
    EXPECT_EQ(events("status").back(), R"({"text":"Cambiando de dispositivo…","online":true})");
    phone.stop();
  }));
}

// The only offered device is 1:2, so the session keeps waiting for the chosen one; the 100 ms
// sleep checks that it has not ended on its own before the reconnect request.
TEST_F(Session, AReconnectRequestWhileWaitingForTheOfferEndsTheSessionWithoutError) {
  ASSERT_TRUE(test::run_async([this]() -> asio::awaitable<void> {
    executor = co_await asio::this_coro::executor;
    test::FakePhone phone(executor, phone_config({{record(1, 2, "m", "n", 5)}}));
    start(phone.address());
    WAIT_UNTIL(events("devices").size() == 1);
    EXPECT_TRUE(events("devices").size() == 1);
    co_await test::sleep_for(100ms);
    EXPECT_FALSE(ended->has_value());  // still waiting for 3285:0689
    request_reconnect();
    WAIT_UNTIL(ended->has_value());
    EXPECT_TRUE(ended->has_value());
    EXPECT_TRUE(ended->has_value() && (*ended)->ok());
    EXPECT_TRUE(logged("cambio de dispositivo pedido: se reconecta"));
    phone.stop();
  }));
}

// The phone grants 0x1002 although 0x1001 was claimed; once the driver has imported, the session
// ends with an error whose context chain starts with claim.
TEST_F(Session, AGrantForAnotherTokenEndsTheSessionUnderTheClaimContext) {
  ASSERT_TRUE(test::run_async([this]() -> asio::awaitable<void> {
    executor = co_await asio::this_coro::executor;
    PhoneScript script{{record(0x3285, 0x0689, "M", "P", kToken)}, 0x1002};
    test::FakePhone phone(executor, phone_config(script));
    start(phone.address());
    WAIT_UNTIL(!events("meta").empty());
    EXPECT_TRUE(!events("meta").empty());
    auto driver = co_await import();
    EXPECT_TRUE(driver.has_value());
    WAIT_UNTIL(ended->has_value());
    EXPECT_TRUE(ended->has_value());
    EXPECT_TRUE(ended->has_value() && !(*ended)->ok());
    if (ended->has_value() && !(*ended)->ok()) {
      const Error& e = (*ended)->error();
      EXPECT_EQ(e.chain().front(), "claim");
      EXPECT_EQ(e.text(), "claim: el grant devolvió 0x1002 en vez del token 0x1001");
    }
    phone.stop();
  }));
}

// Closing the driver's connection ends the attach with Ok(Driver), clears DEVICE_IN_USE and sets
// DEVICE_RELEASED_AT. The next import claims again on a second phone connection with the same
// token, without the device being announced again.
TEST_F(Session, AfterTheDriverLetsGoTheNextImportClaimsOnAFreshLinkWithTheSameToken) {
  ASSERT_TRUE(test::run_async(
      [this]() -> asio::awaitable<void> {
        executor = co_await asio::this_coro::executor;
        test::FakePhone phone(executor,
                              phone_config({{record(0x3285, 0x0689, "Otro", "Mando", kToken)}}));
        start(phone.address());
        WAIT_UNTIL(!events("meta").empty());
        EXPECT_TRUE(!events("meta").empty());

        auto first = co_await import();
        EXPECT_TRUE(first.has_value());
        if (!first) co_return;
        WAIT_UNTIL(DEVICE_IN_USE.load());
        EXPECT_TRUE(DEVICE_IN_USE.load());
        EXPECT_EQ(events("status").back(), R"({"text":"","online":true})");
        // Taken before the close, so the release time can be checked against it.
        const std::uint64_t before = unix_now();
        first->close();
        WAIT_UNTIL(logged("adjunto terminado: Ok(Driver)"));
        EXPECT_TRUE(logged("adjunto terminado: Ok(Driver)"));
        WAIT_UNTIL(!DEVICE_IN_USE.load());
        EXPECT_TRUE(!DEVICE_IN_USE.load());
        EXPECT_GE(DEVICE_RELEASED_AT.load(), before);
        const auto statuses = events("status");
        EXPECT_NE(
            std::find(
                statuses.begin(), statuses.end(),
                R"({"text":"Mando liberado por el driver. Volviendo a adjuntarlo…","online":true})"),
            statuses.end());
        // The used link got the closing claim and was half-closed.
        {
          // Waits up to 3 s for the phone to see connection 0 end.
          const bool awaited = co_await phone.wait_for_end(0, 3s);
          EXPECT_TRUE(awaited);
        }
        // The first link carries two claims: the one that took the device and the closing one sent
        // when the driver let go.
        std::size_t claims = 0;
        const auto conns = phone.connections();
        for (const auto& m : conns[0].messages) {
          if (m[0] == wire::MSG_CLAIM) ++claims;
        }
        EXPECT_EQ(claims, 2u);

        auto second = co_await import();
        EXPECT_TRUE(second.has_value());
        // Kept as a std::function rather than a lambda written inside the co_await, for the GCC 12
        // reason given at WAIT_UNTIL. It returns true once a second connection exists and carries
        // a claim whose grant token is kToken.
        const std::function<bool(const std::vector<test::PhoneConnection>&)> claimed_again =
            [](const std::vector<test::PhoneConnection>& c) {
              if (c.size() < 2) return false;
              for (const auto& m : c[1].messages) {
                if (m[0] == wire::MSG_CLAIM && wire::grant_token(m) == kToken) return true;
              }
              return false;
            };
        {
          const bool awaited = co_await phone.wait_until(claimed_again, 3000ms);
          EXPECT_TRUE(awaited);
        }
        WAIT_UNTIL(DEVICE_IN_USE.load());
        EXPECT_TRUE(DEVICE_IN_USE.load());
        // There is still one meta event and one device log line, because the renewed link does not
        // announce the device again.
        EXPECT_EQ(events("meta").size(), 1u);
        EXPECT_EQ(count_logged("dispositivo: Otro Mando (token 0x1001)"), 1u);

        request_reconnect();
        WAIT_UNTIL(ended->has_value());
        EXPECT_TRUE(ended->has_value());
        EXPECT_TRUE(ended->has_value() && (*ended)->ok());
        // Ending by reconnect closes the second attach with Ok(Switch) and leaves the device not
        // in use.
        EXPECT_TRUE(logged("adjunto terminado: Ok(Switch)"));
        EXPECT_FALSE(DEVICE_IN_USE.load());
        phone.stop();
      },
      1, std::chrono::seconds(20)));
}

// Each case puts an unreadable body ahead of the offer on the first link, and the session must end
// with the record error before asking for descriptors or serving USB/IP. One fixture runs all
// three cases, so ended and received are reset per case.
TEST_F(Session, AnUnreadableDeviceRecordInTheOfferEndsTheSession) {
  const struct Case {
    const char* name;
    Bytes body;
  } cases[] = {
      {"no LZ4 block", kNotLz4},
      {"one byte short of a record", compressed_zeros(device::DEVICE_RECORD_LEN - 1)},
      {"one byte longer than a record", compressed_zeros(device::DEVICE_RECORD_LEN + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ended = std::nullopt;
    // Cleared so the events() checks after this run only see this case's events.
    received.clear();
    ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      executor = co_await asio::this_coro::executor;
      PhoneScript script{{record(0x3285, 0x0689, "M", "P", kToken)}};
      script.records_ahead = {c.body};
      test::FakePhone phone(executor, phone_config(script));
      start(phone.address());
      WAIT_UNTIL(ended->has_value());
      EXPECT_EQ(end_text(), "registro de dispositivo ilegible");
      // Ended at the record: the chosen device that follows it is never asked for.
      EXPECT_EQ(kinds(phone, 0), std::vector<std::uint8_t>{wire::MSG_OFFER_REQUEST});
      phone.stop();
    }));
    EXPECT_TRUE(events("meta").empty());
    EXPECT_TRUE(events("devices").empty());
    // Checked after the phone has stopped: nothing listens, because the session ended before
    // serving the port.
    EXPECT_FALSE(usbip_served());
  }
}

// With ahead_from_offer 1, the first link's offer is clean and the device gets attached; only the
// link renewed after the driver lets go receives the unreadable record.
TEST_F(Session, AnUnreadableDeviceRecordOnTheRenewedLinkEndsTheSession) {
  ASSERT_TRUE(test::run_async(
      [this]() -> asio::awaitable<void> {
        executor = co_await asio::this_coro::executor;
        PhoneScript script{{record(0x3285, 0x0689, "Otro", "Mando", kToken)}};
        script.records_ahead = {compressed_zeros(device::DEVICE_RECORD_LEN - 1)};
        script.ahead_from_offer = 1;
        test::FakePhone phone(executor, phone_config(script));
        start(phone.address());
        WAIT_UNTIL(!events("meta").empty());
        EXPECT_TRUE(!events("meta").empty());

        auto first = co_await import();
        EXPECT_TRUE(first.has_value());
        if (!first) co_return;
        WAIT_UNTIL(DEVICE_IN_USE.load());
        EXPECT_TRUE(DEVICE_IN_USE.load());
        first->close();
        WAIT_UNTIL(logged("adjunto terminado: Ok(Driver)"));
        EXPECT_TRUE(logged("adjunto terminado: Ok(Driver)"));

        auto second = co_await import();
        EXPECT_TRUE(second.has_value());
        WAIT_UNTIL(ended->has_value());
        EXPECT_EQ(end_text(), "registro de dispositivo ilegible");
        // The renewed link asked for the offer and claimed nothing.
        EXPECT_EQ(kinds(phone, 1), std::vector<std::uint8_t>{wire::MSG_OFFER_REQUEST});
        EXPECT_FALSE(DEVICE_IN_USE.load());
        phone.stop();
      },
      1, std::chrono::seconds(20)));
}

// Only the dump body is swapped, while the offer stays valid, so the device record is read and
// logged. The session then ends after the descriptor request, with no meta event and no USB/IP
// server.
TEST_F(Session, AnUnreadableDescriptorDumpEndsTheSession) {
  const std::string unreadable = "volcado de descriptores ilegible";
  const struct Case {
    const char* name;
    Bytes body;
    std::string error;
  } cases[] = {
      {"no LZ4 block", kNotLz4, unreadable},
      {"shorter than its head", compressed_zeros(device::DUMP_HEAD_LEN - 1), unreadable},
      {"longer than a dump", compressed_zeros(device::DESCRIPTOR_DUMP_LEN + 1), unreadable},
      // A whole head and nothing after it is read; what is missing is the descriptors.
      {"only its head", compressed_zeros(device::DUMP_HEAD_LEN),
       "\xC3\xA1rbol de descriptores: se esperaban 18 bytes y llegaron 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *ended = std::nullopt;
    received.clear();
    ASSERT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      executor = co_await asio::this_coro::executor;
      PhoneScript script{{record(0x3285, 0x0689, "M", "P", kToken)}};
      script.dump_body = c.body;
      test::FakePhone phone(executor, phone_config(script));
      start(phone.address());
      WAIT_UNTIL(ended->has_value());
      // The three malformed bodies give the generic dump error. A zero head that decompresses in
      // full fails later instead, when the descriptor tree finds none of the bytes it expects.
      EXPECT_EQ(end_text(), c.error);
      EXPECT_EQ(kinds(phone, 0),
                (std::vector<std::uint8_t>{wire::MSG_OFFER_REQUEST, wire::MSG_DESCRIPTOR_REQUEST}));
      phone.stop();
    }));
    EXPECT_TRUE(logged("dispositivo: M P (token 0x1001)"));
    EXPECT_TRUE(events("meta").empty());
    EXPECT_FALSE(usbip_served());
  }
}

}  // namespace
}  // namespace tarvellon
