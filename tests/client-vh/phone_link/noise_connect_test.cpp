/*
 * Tests how the client opens a Noise link to the phone: address classification by on_lan, the
 * precedence in choose_trust_mode, what noise_connect returns against a fake phone, the
 * length-prefixed noise frame helpers and the text forms of I/O errors. The NoiseConnect fixture
 * points the data and config folders at a temporary directory and loads a link store from there.
 * Its connect helper runs one noise_connect against a fresh FakePhone and turns the outcome into
 * text inside the run. The phone records what each connection saw, such as the mode byte and
 * whether message 3 arrived, and the tests compare this with the link store in memory and on disk.
 */
#include "phone_link/noise_connect.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

#include "link_store/link_store.hpp"
#include "noise/link_params.hpp"
#include "support/async_run.hpp"
#include "support/fake_phone.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon::noise {
namespace {

TEST(OnLan, LocalRanges) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"10.1.2.3", true},        {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.32.0.1", false},     {"172.15.0.1", false},     {"192.168.7.9", true},
      {"192.169.0.1", false},    {"127.0.0.1", true},       {"169.254.10.1", true},
      {"100.64.0.1", false},     {"8.8.8.8", false},        {"::1", true},
      {"fd12::1", true},         {"fc00::5", true},         {"fe80::1", false},
      {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false}, {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_lan(asio::ip::make_address(c.address)), c.local) << c.address;
  }
}

// The cases go from the strongest input down: a pinned key beats a pending code, a code pairs
// whatever the network, and only a local network with neither of them gives first contact.
TEST(ChooseTrustMode, FirstMatchWins) {
  const PublicKey key{7};
  const std::optional<std::string> code = "123456";
  struct Case {
    const char* name;
    std::optional<PublicKey> pinned;
    std::optional<std::string> code;
    bool lan;
    std::optional<TrustMode::Kind> kind;
    std::uint8_t mode_byte;
    std::string_view pattern;
  } cases[] = {
      {"pinned beats a pending code", key, code, false, TrustMode::Kind::Pinned, 2, PATTERN_XX},
      {"a code pairs from anywhere", std::nullopt, code, false, TrustMode::Kind::Pairing, 1,
       PATTERN_XXPSK3},
      {"the local network trusts on first use", std::nullopt, std::nullopt, true,
       TrustMode::Kind::FirstContact, 3, PATTERN_XX},
      {"nothing else is recognised", std::nullopt, std::nullopt, false, std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument also goes into the pairing PSK, as the derive_pairing_psk check below
    // shows.
    auto mode = choose_trust_mode(c.pinned, c.code, "movil", c.lan);
    ASSERT_EQ(mode.has_value(), c.kind.has_value());
    if (!mode) continue;
    EXPECT_EQ(mode->kind, *c.kind);
    EXPECT_EQ(mode->mode_byte(), c.mode_byte);
    EXPECT_EQ(mode->pattern(), c.pattern);
    if (mode->kind == TrustMode::Kind::Pinned) {
      EXPECT_EQ(mode->pinned, key);
    }
    if (mode->kind == TrustMode::Kind::Pairing) {
      const Secret32 want = derive_pairing_psk("123456", "movil");
      // Secrets are compared byte by byte through view().
      EXPECT_TRUE(
          std::equal(mode->psk.view().begin(), mode->psk.view().end(), want.view().begin()));
    }
  }
}

// A link store of the test's own, loaded with a fresh identity and saved under a temporary folder.
struct NoiseConnect : ::testing::Test {
  test::TempDir dir;
  // Both variables point into the temporary directory, so loading and saving the link store touch
  // only test files.
  test::ScopedEnv data{"LOCALAPPDATA", dir.file("data")};
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
  SharedLinkStore store = std::make_shared<Locked<std::optional<LinkStore>>>();

  // Fills the shared store from the temporary folders before each test.
  void SetUp() override { load_link_store(store); }

  // What noise_connect returned, described inside the run (a link must not outlive its context).
  struct Seen {
    std::string text;
    std::optional<IdentityChanged> changed;
  };

  // Only Failed and IdentityChanged carry detail; any other outcome that is not Connected prints
  // as NotRecognized.
  static std::string describe(const ConnectOutcome& o) {
    if (std::holds_alternative<Connected>(o)) return "Connected";
    if (auto* f = std::get_if<Failed>(&o)) return "Failed " + f->error.to_string();
    if (auto* c = std::get_if<IdentityChanged>(&o)) return "IdentityChanged " + c->server_id;
    return "NotRecognized";
  }

  // Runs noise_connect against a fresh fake phone configured by `cfg`.
  Seen connect(test::FakePhoneConfig cfg, std::vector<test::PhoneConnection>* phone_saw = nullptr,
               NoiseConnectOptions options = {},
               std::optional<std::string> pairing_code = std::nullopt) {
    // The preset text stays if the run ends before noise_connect returns.
    Seen out{"did not finish", std::nullopt};
    EXPECT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      test::FakePhone phone(co_await asio::this_coro::executor, std::move(cfg));
      const auto port = static_cast<std::uint16_t>(phone.port() + 1);
      auto outcome = co_await noise_connect(store, "127.0.0.1", "Tarvellon", "pc",
                                            std::move(pairing_code), port, options);
      out.text = describe(outcome);
      if (auto* c = std::get_if<IdentityChanged>(&outcome)) out.changed = *c;
      // Let the phone catch up with what the client did before looking.
      if (std::holds_alternative<Connected>(outcome)) {
        // Index 0 is the phone's first connection: a connected client must reach login, and any
        // other outcome must end that connection.
        EXPECT_TRUE(co_await phone.wait_for_login(0, std::chrono::seconds(5)));
      } else {
        EXPECT_TRUE(co_await phone.wait_for_end(0, std::chrono::seconds(5)));
      }
      if (phone_saw) *phone_saw = phone.connections();
      phone.stop();
    }));
    return out;
  }
};

// 64 bytes is the longest id accepted and 65 the shortest refused; a multi-byte UTF-8 letter
// passes, but an invalid sequence fails.
TEST_F(NoiseConnect, ServerIdRules) {
  struct Case {
    const char* name;
    std::string id;
    std::string outcome;
  } cases[] = {
      {"64 bytes", std::string(64, 'x'), "Connected"},
      {"an accented letter in UTF-8",
       "tel\xC3\xA9"
       "fono",
       "Connected"},
      {"65 bytes", std::string(65, 'x'), "Failed Handshake(\"server_id de longitud inválida\")"},
      {"empty", "", "Failed Handshake(\"server_id de longitud inválida\")"},
      {"not UTF-8", "\xC3\x28", "Failed Handshake(\"server_id no es ASCII\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakePhoneConfig cfg;
    cfg.server_id = c.id;
    std::vector<test::PhoneConnection> seen;
    EXPECT_EQ(connect(cfg, &seen).text, c.outcome);
    ASSERT_EQ(seen.size(), 1u);
    // A refused identity is refused before the client says anything.
    EXPECT_EQ(seen[0].mode.has_value(), c.outcome == "Connected");
  }
}

TEST_F(NoiseConnect, WithoutAUsableOwnKeyNothingIsSent) {
  // An empty string and strings with non-hex characters such as xyz and 0g all leave the client
  // without a usable private key.
  for (const char* priv : {"", "xyz", "0g"}) {
    store->set(LinkStore{priv, "", {}});
    std::vector<test::PhoneConnection> seen;
    EXPECT_EQ(connect({}, &seen).text, "Failed Handshake(\"sin estática de cliente\")") << priv;
    ASSERT_EQ(seen.size(), 1u);
    // No mode byte reached the phone, so nothing was sent.
    EXPECT_FALSE(seen[0].mode.has_value());
  }
  // An empty store must fail the same way.
  store->set(std::nullopt);
  EXPECT_EQ(connect({}).text, "Failed Handshake(\"sin estática de cliente\")");
}

TEST_F(NoiseConnect, PinnedKeyIsCheckedBeforeMessageThree) {
  // First contact pins the phone's key under its identity, with the host as label.
  test::FakePhoneConfig cfg;
  cfg.static_key = Secret32(std::vector<std::uint8_t>(32, 0x11));
  std::vector<test::PhoneConnection> seen;
  ASSERT_EQ(connect(cfg, &seen).text, "Connected");
  // The phone's public key, derived from its static secret, is what the pin must record.
  const PublicKey first = *x25519_public(cfg.static_key);
  {
    auto s = store->get();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->peers.at(cfg.server_id), (PinnedPeer{key_hex(first), "127.0.0.1"}));
  }

  // The same key again: pinned mode, from outside the local network too.
  NoiseConnectOptions remote;
  // peer_is_local is forced false, so only the pin can choose a trusted mode here.
  remote.peer_is_local = [](const asio::ip::address&) { return false; };
  EXPECT_EQ(connect(cfg, &seen, remote).text, "Connected");
  EXPECT_EQ(seen[0].mode, MODE_PINNED);
  EXPECT_TRUE(seen[0].msg3_received);

  // Another key: reported with where the server is, message 3 never sent, the pin kept.
  cfg.static_key = Secret32(std::vector<std::uint8_t>(32, 0x22));
  auto changed = connect(cfg, &seen, remote);
  ASSERT_TRUE(changed.changed.has_value()) << changed.text;
  EXPECT_EQ(changed.changed->server_id, cfg.server_id);
  EXPECT_FALSE(changed.changed->on_lan);
  EXPECT_EQ(seen[0].mode, MODE_PINNED);
  EXPECT_FALSE(seen[0].msg3_received);
  // The first key stays pinned after the mismatch.
  EXPECT_EQ(store->get()->peers.at(cfg.server_id).static_hex, key_hex(first));

  // Without the override the loopback address counts as local, so on_lan comes back true.
  auto on_lan_change = connect(cfg, &seen);
  ASSERT_TRUE(on_lan_change.changed.has_value()) << on_lan_change.text;
  EXPECT_TRUE(on_lan_change.changed->on_lan);
}

// In XXpsk3 only the server can tell at msg3 whether both sides used the same code; a key is
// pinned only once a message from the server has decrypted.
TEST_F(NoiseConnect, PairingPinsOnlyAServerThatProvedItKnewTheCode) {
  const std::string typed = "482913";
  struct Case {
    const char* name;
    std::optional<std::string> phone_code;
    bool garbage = false;
    bool hang_up = false;
    std::string outcome;  // a prefix when `exact` is false
    bool exact = true;
  } cases[] = {
      {"the phone shows the typed code", typed, false, false, "Connected"},
      // The client's login may already meet the closed connection, hence only the prefix.
      {"another code: the phone closes at msg3", "111111", false, false,
       "Failed Handshake(\"login VH cifrado: ", false},
      {"another code: the phone answers with noise", "111111", true, false,
       "Failed Handshake(\"login VH cifrado: descifrado Noise falló\")"},
      {"the right code, but the phone leaves before its first message", typed, false, true,
       "Failed Handshake(\"login VH cifrado: End of file\")"},
  };
  NoiseConnectOptions remote;
  remote.peer_is_local = [](const asio::ip::address&) { return false; };
  // A snapshot with no peers, restored in memory and on disk before each case, so every case
  // starts from the same store.
  const LinkStore unpinned = *store->get();
  ASSERT_TRUE(unpinned.peers.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->set(unpinned);
    ASSERT_TRUE(save_link_store(unpinned).ok());
    test::FakePhoneConfig cfg;
    cfg.pairing_code = c.phone_code;
    cfg.garbage_after_bad_msg3 = c.garbage;
    cfg.hang_up_after_login = c.hang_up;
    cfg.heartbeat = std::chrono::milliseconds(50);
    cfg.static_key = Secret32(std::vector<std::uint8_t>(32, 0x33));
    const PublicKey phone_key = *x25519_public(cfg.static_key);
    std::vector<test::PhoneConnection> seen;
    // The typed code is the client's pairing code; the phone may show a different one.
    const std::string got = connect(cfg, &seen, remote, typed).text;
    if (c.exact) {
      EXPECT_EQ(got, c.outcome);
    } else {
      EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mode, MODE_PAIRING);
    // Message 3 reached the phone in every case, so the cases differ only in what came after it.
    EXPECT_TRUE(seen[0].msg3_received);

    // Only a full Connected may pin, both in the shared store and in the file reloaded below.
    const bool pinned = got == "Connected";
    EXPECT_EQ(store->get()->peers.contains(cfg.server_id), pinned);
    std::optional<LinkStore> on_disk;
    load_link_store(on_disk);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(on_disk->our_priv, unpinned.our_priv) << "link.bin itself was read";
    if (pinned) {
      EXPECT_EQ(on_disk->peers.at(cfg.server_id), (PinnedPeer{key_hex(phone_key), "127.0.0.1"}));
    } else {
      EXPECT_TRUE(on_disk->peers.empty());
    }
  }
}

TEST_F(NoiseConnect, SilentServerRunsOutOfTime) {
  static_assert(HANDSHAKE_READ_BUDGET == std::chrono::seconds(10));
  test::FakePhoneConfig cfg;
  cfg.silent = true;
  NoiseConnectOptions quick;
  // A 200 ms budget stands in for the 10 s default so the test finishes quickly.
  quick.read_budget = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto outcome = connect(cfg, nullptr, quick);
  // Ending well under 5 s shows that the 200 ms option, not the default, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(
      outcome.text,
      "Failed Io(Custom { kind: TimedOut, error: \"handshake read timed out after 200 ms\" })");
}

TEST(NoiseFrames, LengthLimitAndEarlyEnd) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket near(io), far(io);
  near.connect(acceptor.local_endpoint());
  acceptor.accept(far);
  std::vector<std::string> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // 65536 is one past the largest length a two-byte prefix can carry; 65535 is the largest
        // that fits.
        const std::vector<std::uint8_t> big(65536, 1), max(65535, 2);
        // The oversized frame is refused with TooLarge and nothing is sent, since the peer's next
        // read gets exactly the one 65535-byte frame.
        auto too_large = co_await write_noise_frame(near, big);
        results.push_back(too_large ? "ok" : too_large.error().to_string());
        auto fits = co_await write_noise_frame(near, max);
        results.push_back(fits ? "ok" : fits.error().to_string());
        // The peer reads the one frame that went out, then sends half a length and leaves.
        auto echoed = co_await read_noise_frame(far);
        results.push_back(echoed ? std::to_string(echoed->size()) : echoed.error().to_string());
        // A single byte is half of a two-byte length prefix; after the half-close, near's read
        // fails with early eof.
        const std::uint8_t half = 0;
        co_await asio::async_write(far, asio::buffer(&half, 1), asio::use_awaitable);
        far.shutdown(asio::socket_base::shutdown_send);
        auto cut = co_await read_noise_frame(near);
        results.push_back(cut ? "ok" : cut.error().to_string());
      },
      asio::detached);
  // run_for bounds the test if a read never completes.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(results,
            (std::vector<std::string>{"TooLarge", "ok", "65535",
                                      "Io(Custom { kind: UnexpectedEof, error: \"early eof\" })"}));
}

}  // namespace
}  // namespace tarvellon::noise

namespace tarvellon::noise {
namespace {

// The reconnect loop finds the reason in these texts, whichever category Asio reports them in.
TEST(IoErrorText, CarriesNumberKindAndMessage) {
  // Asio's error enum and a plain system_category ECONNREFUSED give the same text; eof carries no
  // OS code and becomes a Custom entry of kind Other.
  struct Case {
    std::error_code ec;
    std::string text;
    std::string message;
  } cases[] = {
      {asio::error::connection_refused,
       "Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" }",
       "Connection refused (os error 111)"},
      {asio::error::timed_out,
       "Os { code: 110, kind: TimedOut, message: \"Connection timed out\" }",
       "Connection timed out (os error 110)"},
      {asio::error::network_unreachable,
       "Os { code: 101, kind: NetworkUnreachable, message: \"Network is unreachable\" }",
       "Network is unreachable (os error 101)"},
      {std::error_code(ECONNREFUSED, std::system_category()),
       "Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" }",
       "Connection refused (os error 111)"},
      {asio::error::eof, "Custom { kind: Other, error: \"End of file\" }", "End of file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_error_text(c.ec), c.text);
    EXPECT_EQ(io_error_message(c.ec), c.message);
    // LinkError::io wraps the same text in Io(...).
    EXPECT_EQ(LinkError::io(c.ec).to_string(), "Io(" + c.text + ")");
  }
}

}  // namespace
}  // namespace tarvellon::noise
