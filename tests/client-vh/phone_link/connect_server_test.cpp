/*
 * Tests connect_server, which opens a link to a phone server either plainly or through a Noise
 * handshake, depending on the encryption key in config.ini. It also tests split_server_address.
 * Each test gets its own temporary settings folder, an unloaded link store and an event bus whose
 * page events are collected into `received`. with_phone runs a fake phone on a one-thread context
 * and returns one record per connection the phone accepted. Tests compare those records with the
 * pin kept in memory, the pin in link.bin, the pending pairing code, the log and the "status" and
 * "pairing" events. Together they show when a server gets pinned, kept, forgotten or refused.
 */
#include "phone_link/connect_server.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/log.hpp"
#include "host/pairing.hpp"
#include "link_store/link_store.hpp"
#include "noise/link_params.hpp"
#include "support/async_run.hpp"
#include "support/fake_phone.hpp"
#include "support/page_events.hpp"
#include "support/temp_dir.hpp"
#include "usbip-protocol/wire/hex.hpp"
#include "wire/messages.hpp"

namespace tarvellon {
namespace {

using std::chrono::milliseconds;
using test::hex;

// Server id every fake phone announces; pins in the link store are keyed by it, so pin() and
// pin_on_disk() look it up here.
constexpr const char* SERVER_ID = "movil-de-prueba";

// Passed as NoiseConnectOptions::peer_is_local. Returning false makes the loopback fake phone
// count as outside the local network; tests that leave the option unset reach it as a local peer
// and may use first contact.
bool remote_peer(const asio::ip::address&) {
  return false;
}

// A settings file, a link store and a log of the test's own, and a page listening on the bus.
struct ConnectServer : ::testing::Test {
  // The folder the two ScopedEnv members point LOCALAPPDATA and XDG_CONFIG_HOME into, so
  // config.ini and link.bin are created inside it.
  test::TempDir dir;
  test::ScopedEnv data{"LOCALAPPDATA", dir.file("data")};
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
  // The sender goes to the page state; the receiver is drained only by events() and
  // start_afresh().
  std::pair<EventBus::Sender, EventBus::Receiver> bus = EventBus::make(EVENT_BUS_CAPACITY);
  SharedPageState state = SharedPageState::create(bus.first);
  // An empty optional means the store has not been loaded; PlainLoginWithoutHandshake relies on it
  // staying empty.
  SharedLinkStore link_store = std::make_shared<Locked<std::optional<LinkStore>>>();
  // take_events removes events from the bus, so every drained event is kept here; otherwise a call
  // to events("status") would lose the "pairing" events drained with it.
  std::vector<UiEvent> received;

  // Encryption is on unless a test turns it off.
  void SetUp() override { set_encryption(true); }

  // An empty data folder and a store not yet loaded, with no event left unread: a case of a table
  // as if the program started anew.
  void start_afresh() {
    // This also deletes config.ini, link.bin and any link.tmp folder left by
    // block_link_store_saves, so the next case starts with no pin on disk.
    std::filesystem::remove_all(dir.file("data"));
    // Rewrites config.ini, since the previous line removed it.
    set_encryption(true);
    // A new store object, so no pin kept in memory by the previous case survives.
    link_store = std::make_shared<Locked<std::optional<LinkStore>>>();
    (void)test::take_events(bus.second);
    received.clear();
  }

  void set_encryption(bool on) {
    // The folder must exist before the ofstream opens the file, because the stream does not create
    // folders. The whole file is replaced with the single encryption key.
    std::filesystem::create_directories(dir.file("data") + "/Tarvellon");
    std::ofstream(dir.file("data") + "/Tarvellon/config.ini")
        << "encryption=" << (on ? "1" : "0") << "\n";
  }

  // The data of every event of this name published so far.
  std::vector<std::string> events(std::string_view name) {
    // Results accumulate: a second call with the same name returns the earlier events again, plus
    // any new ones.
    for (auto& e : test::take_events(bus.second)) received.push_back(std::move(e));
    return test::data_of(received, name);
  }

  static std::string offline_status(std::string_view text) {
    // The text is pasted in without escaping, so this only matches texts that contain no quote or
    // backslash.
    return "{\"text\":\"" + std::string(text) + "\",\"online\":false}";
  }

  static bool logged(const std::string& text) {
    // Matches on the line's end after a space, so whatever the log puts before the message is
    // ignored.
    for (const auto& line : recent_log()) {
      if (line.ends_with(" " + text)) return true;
    }
    return false;
  }

  // The pin held in memory: nullopt when the store was never loaded or has no entry for SERVER_ID.
  std::optional<PinnedPeer> pin() {
    auto store = link_store->get();
    if (!store || !store->peers.contains(SERVER_ID)) return std::nullopt;
    return store->peers.at(SERVER_ID);
  }

  // Runs `body` against a fresh fake phone on a one-thread context and returns what the phone
  // saw once every connection it accepted has logged in or ended. Links must be dropped inside
  // `body`: their sockets belong to that context.
  std::vector<test::PhoneConnection> with_phone(
      test::FakePhoneConfig cfg, std::function<asio::awaitable<void>(test::FakePhone&)> body) {
    // Overrides whatever the caller set, so every pin and log line uses SERVER_ID.
    cfg.server_id = SERVER_ID;
    std::vector<test::PhoneConnection> seen;
    EXPECT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      test::FakePhone phone(co_await asio::this_coro::executor, std::move(cfg));
      co_await body(phone);
      // A connection counts as settled once it has ended or received a greeting. Waiting up to 5 s
      // for all of them keeps the copy below from missing the end of a connection that the client
      // dropped or refused.
      std::function<bool(const std::vector<test::PhoneConnection>&)> settled =
          [](const std::vector<test::PhoneConnection>& conns) {
            for (const auto& c : conns) {
              if (!c.ended && !c.greeting) return false;
            }
            return true;
          };
      EXPECT_TRUE(co_await phone.wait_until(settled, milliseconds(5000)));
      // Copied before stop(), while the phone still holds its records.
      seen = phone.connections();
      phone.stop();
    }));
    return seen;
  }
};

TEST_F(ConnectServer, PlainLoginWithoutHandshake) {
  // With encryption off and a code pending, the final checks can show that the plain path leaves
  // the code and the store untouched.
  set_encryption(false);
  set_pairing_code(state, "123456");
  test::FakePhoneConfig cfg;
  cfg.heartbeat = milliseconds(20);
  const wire::WireFrame record = wire::RecordFrame{757, hex("0102")};
  // The phone sends a heartbeat control frame before the record. recv_frame must hand back the
  // record, so the control frame is consumed by the link and never returned.
  cfg.after_login = {wire::ControlFrame{wire::build_heartbeat()}, record};
  auto seen = with_phone(cfg, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    auto link = co_await connect_server(state, link_store, phone.address(), "equipo-1");
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().text());
    if (!link) co_return;
    EXPECT_EQ(link->server_name, "");
    EXPECT_EQ(link->writer.next_seq.peek(), 1u);
    auto frame = co_await recv_frame(*link);
    EXPECT_TRUE(frame.ok() && *frame == record);
    EXPECT_TRUE((co_await send_offer_request(link->writer)).ok());
    // Waits until the first connection has one message recorded before the link and its socket go
    // away.
    EXPECT_TRUE(co_await phone.wait_for_messages(0, 1, milliseconds(5000)));
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].encrypted);
  EXPECT_EQ(seen[0].login, (wire::LoginMessage{"Tarvellon", "equipo-1", 0x00020006}));
  EXPECT_EQ(seen[0].greeting, (wire::Greeting{1, 3}));
  ASSERT_EQ(seen[0].messages.size(), 1u);
  // The offer request reaches the phone as a token message with token 0.
  EXPECT_EQ(seen[0].messages[0], wire::build_token_message(wire::MSG_OFFER_REQUEST, 0));
  // A plain connection neither loads the link store nor uses up a pending pairing code.
  EXPECT_FALSE(link_store->get().has_value());
  EXPECT_EQ(take_pairing_code(state), "123456");
  EXPECT_TRUE(events("pairing").empty());
}

TEST_F(ConnectServer, FirstContactOnTheLocalNetworkPinsTheServer) {
  test::FakePhoneConfig cfg;
  cfg.heartbeat = milliseconds(20);
  const wire::WireFrame record = wire::RecordFrame{572, hex("0A0B0C")};
  // A ping precedes the record; the phone's first recorded message is the matching pong, which
  // shows the link answers pings on its own while recv_frame skips them.
  cfg.after_login = {wire::ControlFrame{wire::build_heartbeat()},
                     wire::ControlFrame{wire::build_ping({})}, record};
  // Filled inside the body, because static_public can only be read while the phone exists.
  noise::PublicKey phone_key{};
  auto seen = with_phone(cfg, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    phone_key = phone.static_public();
    auto link = co_await connect_server(state, link_store, phone.address(), "equipo-1");
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().text());
    if (!link) co_return;
    // The link carries frames both ways over the encrypted stream.
    auto frame = co_await recv_frame(*link);
    EXPECT_TRUE(frame.ok() && *frame == record);
    EXPECT_TRUE((co_await send_claim(link->writer, 0x2A)).ok());
    EXPECT_TRUE(co_await phone.wait_for_messages(0, 2, milliseconds(5000)));
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].encrypted);
  EXPECT_EQ(seen[0].mode, noise::MODE_FIRST_CONTACT);
  EXPECT_EQ(seen[0].login, (wire::LoginMessage{"Tarvellon", "equipo-1", 0x00020006}));
  ASSERT_EQ(seen[0].messages.size(), 2u);
  EXPECT_EQ(seen[0].messages[0], wire::build_pong(wire::build_ping({})));
  EXPECT_EQ(seen[0].messages[1], wire::build_token_message(wire::MSG_CLAIM, 0x2A));

  // First contact on the local network pins the phone's key as hex together with the address it
  // was reached at.
  EXPECT_EQ(pin(), (PinnedPeer{key_hex(phone_key), "127.0.0.1"}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("data") + "/Tarvellon/link.bin"));
  // One "pairing" event saying no pairing is needed; a successful connection publishes no status.
  EXPECT_EQ(events("pairing"), std::vector<std::string>{"{\"needed\":false}"});
  EXPECT_TRUE(events("status").empty());
}

TEST_F(ConnectServer, PinnedServerWinsOverAPendingCodeWhichIsUsedUp) {
  auto seen = with_phone({}, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    // The first, local call pins the server; only then is a code set, for the second, remote call.
    auto first = co_await connect_server(state, link_store, phone.address(), "pc");
    EXPECT_TRUE(first.ok());
    set_pairing_code(state, "123456");
    noise::NoiseConnectOptions remote;
    remote.peer_is_local = &remote_peer;
    auto second = co_await connect_server(state, link_store, phone.address(), "pc", remote);
    EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().text());
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].mode, noise::MODE_FIRST_CONTACT);
  EXPECT_EQ(seen[1].mode, noise::MODE_PINNED);
  EXPECT_TRUE(seen[1].greeting.has_value());
  // The pinned connection still used up the code, even though pinned mode was chosen over pairing.
  EXPECT_EQ(take_pairing_code(state), std::nullopt);
  // One "pairing" event per successful connection.
  EXPECT_EQ(events("pairing").size(), 2u);
}

TEST_F(ConnectServer, PairingCodeRecognisesAServerFromOutside) {
  set_pairing_code(state, "482913");
  test::FakePhoneConfig cfg;
  cfg.pairing_code = "482913";
  // The pairing is confirmed by the phone's first message, which the session still receives.
  cfg.heartbeat = milliseconds(0);
  const wire::WireFrame record = wire::RecordFrame{4242, hex("C0FFEE")};
  cfg.after_login = {record};
  noise::PublicKey phone_key{};
  auto seen = with_phone(cfg, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    phone_key = phone.static_public();
    noise::NoiseConnectOptions remote;
    remote.peer_is_local = &remote_peer;
    auto link = co_await connect_server(state, link_store, phone.address(), "pc", remote);
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().text());
    if (!link) co_return;
    auto frame = co_await recv_frame(*link);
    EXPECT_TRUE(frame.ok() && *frame == record) << (frame.ok() ? "" : frame.error().text());
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mode, noise::MODE_PAIRING);
  // On failure, `end` holds the phone's reason, which the assertion prints.
  EXPECT_TRUE(seen[0].greeting.has_value()) << seen[0].end;
  EXPECT_EQ(pin(), (PinnedPeer{key_hex(phone_key), "127.0.0.1"}));
  EXPECT_EQ(events("pairing").size(), 1u);
}

TEST_F(ConnectServer, PairingWithAnotherCodePinsNothing) {
  set_pairing_code(state, "482913");
  test::FakePhoneConfig cfg;
  cfg.pairing_code = "000000";
  // With the wrong code the phone answers message 3 with garbage, so the client fails while
  // decrypting the login and builds the error below.
  cfg.garbage_after_bad_msg3 = true;
  std::string error;
  auto seen = with_phone(cfg, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    noise::NoiseConnectOptions remote;
    remote.peer_is_local = &remote_peer;
    auto link = co_await connect_server(state, link_store, phone.address(), "pc", remote);
    EXPECT_FALSE(link.ok());
    if (!link) error = link.error().text();
  });
  EXPECT_EQ(error, "cifrado: Handshake(\"login VH cifrado: descifrado Noise fall\xC3\xB3\")");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mode, noise::MODE_PAIRING);
  EXPECT_FALSE(pin().has_value());
  // A failed pairing still uses up the code, publishes no status and pins nothing.
  EXPECT_EQ(take_pairing_code(state), std::nullopt);
  EXPECT_TRUE(events("status").empty());
  EXPECT_TRUE(events("pairing").empty());
}

TEST_F(ConnectServer, UnknownServerFromOutsideIsNotContacted) {
  std::string error;
  auto seen = with_phone({}, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    noise::NoiseConnectOptions remote;
    remote.peer_is_local = &remote_peer;
    auto link = co_await connect_server(state, link_store, phone.address(), "pc", remote);
    EXPECT_FALSE(link.ok());
    if (!link) error = link.error().text();
  });
  // From outside, with no pin and no code, the client opens the TCP connection but sends no mode
  // byte, and publishes an offline status asking for one local connection.
  EXPECT_EQ(error, "reconocimiento en red local pendiente");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].mode.has_value()) << "no mode byte is sent";
  EXPECT_EQ(events("status"),
            std::vector<std::string>{offline_status(
                "Con\xC3\xA9"
                "ctate una vez en tu red local para reconocer este servidor; despu\xC3\xA9s "
                "funcionar\xC3\xA1 tambi\xC3\xA9n en remoto.")});
  EXPECT_FALSE(pin().has_value());
  EXPECT_TRUE(events("pairing").empty());
}

TEST_F(ConnectServer, NewIdentityOnTheLocalNetworkIsForgottenAndPairedAgainInOneCall) {
  noise::PublicKey new_key{};
  auto seen = with_phone({}, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    auto first = co_await connect_server(state, link_store, phone.address(), "pc");
    EXPECT_TRUE(first.ok());
    // The app was reinstalled on the phone: same identity, new static key.
    noise::Secret32 reinstalled(std::vector<std::uint8_t>(32, 0x5A));
    phone.set_static_key(reinstalled);
    new_key = phone.static_public();
    auto again = co_await connect_server(state, link_store, phone.address(), "pc");
    EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error().text());
  });
  // Three connections: the first contact, the pinned attempt refused before message 3, and the
  // automatic first contact made inside the same second call.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].mode, noise::MODE_PINNED);
  EXPECT_FALSE(seen[1].msg3_received) << "the changed key is refused before message 3";
  EXPECT_EQ(seen[2].mode, noise::MODE_FIRST_CONTACT);
  EXPECT_TRUE(seen[2].greeting.has_value());
  EXPECT_EQ(pin(), (PinnedPeer{key_hex(new_key), "127.0.0.1"}));
  EXPECT_TRUE(
      logged(std::string("cifrado: identidad nueva de ") + SERVER_ID +
             " en LAN (\xC2\xBFreinstalaci\xC3\xB3n del m\xC3\xB3vil?); re-emparejando solo "
             "(olvidado=true)"));
  EXPECT_EQ(
      events("status"),
      std::vector<std::string>{offline_status(
          "El servidor tiene una identidad nueva (\xC2\xBFreinstalaste la app del m\xC3\xB3vil?). "
          "Reconectando\xE2\x80\xA6")});
  // One "pairing" event for the first call and one for the re-pair; the status event is the
  // re-pair notice.
  EXPECT_EQ(events("pairing").size(), 2u);
}

TEST_F(ConnectServer, NewIdentityFromOutsideIsRefusedAndThePinKept) {
  noise::PublicKey old_key{};
  std::string error;
  auto seen = with_phone({}, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    old_key = phone.static_public();
    auto first = co_await connect_server(state, link_store, phone.address(), "pc");
    EXPECT_TRUE(first.ok());
    phone.set_static_key(noise::Secret32(std::vector<std::uint8_t>(32, 0x6B)));
    noise::NoiseConnectOptions remote;
    remote.peer_is_local = &remote_peer;
    // From outside, a changed key is not re-paired: the call fails, the old pin stays, and exactly
    // two connections are made.
    auto again = co_await connect_server(state, link_store, phone.address(), "pc", remote);
    EXPECT_FALSE(again.ok());
    if (!again) error = again.error().text();
  });
  EXPECT_EQ(error, "identidad del servidor cambiada: re-emparejar en red local");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].msg3_received);
  EXPECT_EQ(pin(), (PinnedPeer{key_hex(old_key), "127.0.0.1"}));
  EXPECT_TRUE(logged(std::string("cifrado: identidad distinta para ") + SERVER_ID +
                     " (remoto); re-emparejar en red local"));
  EXPECT_EQ(
      events("status"),
      std::vector<std::string>{offline_status(
          "Este servidor presenta una identidad distinta a la guardada. Si has reinstalado la app "
          "del m\xC3\xB3vil, con\xC3\xA9"
          "ctate una vez en tu red local para volver a reconocerlo.")});
  // Only the first, successful call published a "pairing" event.
  EXPECT_EQ(events("pairing").size(), 1u);
}

// A folder where link.tmp belongs: every save of the link store fails.
void block_link_store_saves(const std::string& data_dir) {
  // A folder sits at the path of the temporary file a save writes, so the write fails; the error
  // in AKeyThatCannotBeSavedFailsTheConnection reads "Is a directory".
  std::filesystem::create_directories(data_dir + "/Tarvellon/link.tmp/x");
}

// The pin of SERVER_ID that link.bin holds, read back as a fresh start of the program would.
std::optional<PinnedPeer> pin_on_disk() {
  // A new store object loaded from disk, so the pin the fixture keeps in memory cannot affect the
  // answer.
  auto fresh = std::make_shared<Locked<std::optional<LinkStore>>>();
  load_link_store(fresh);
  auto store = fresh->get();
  if (!store || !store->peers.contains(SERVER_ID)) return std::nullopt;
  return store->peers.at(SERVER_ID);
}

// The last line the re-pair logged.
std::string last_re_pair_line() {
  std::string last;
  for (const auto& line : recent_log()) {
    // Keeps the last match, so each loop case is checked against the line its own re-pair logged
    // and not an earlier case's line.
    if (line.find("cifrado: identidad nueva de ") != std::string::npos) last = line;
  }
  return last;
}

TEST_F(ConnectServer, AFailedRePairFailsTheCallWithItsOwnText) {
  const std::string new_lan_status = offline_status(
      "El servidor tiene una identidad nueva (\xC2\xBFreinstalaste la app del m\xC3\xB3vil?). "
      "Reconectando\xE2\x80\xA6");
  struct Case {
    const char* name;
    // Breaks the re-pair after the old key was pinned and the phone was reinstalled.
    std::function<void(test::FakePhone&, const std::string& data_dir)> break_re_pair;
    // When the phone refuses the first contact (status 1), the forget was already saved and
    // message 3 never arrived. When link.bin cannot be written, the forget was not saved and the
    // phone got message 3 before the pin failed to save.
    bool forgotten;  // the forget was saved
    bool phone_got_msg3;
  } cases[] = {
      {"the phone refuses the first contact",
       [](test::FakePhone& phone, const std::string&) { phone.set_first_contact_status(1); }, true,
       false},
      {"link.bin cannot be written",
       [](test::FakePhone&, const std::string& data_dir) { block_link_store_saves(data_dir); },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs an unpinned start, an empty data folder and no events left from the
    // previous case.
    start_afresh();

    noise::PublicKey old_key{};
    std::string error;
    auto seen = with_phone({}, [&](test::FakePhone& phone) -> asio::awaitable<void> {
      old_key = phone.static_public();
      auto first = co_await connect_server(state, link_store, phone.address(), "pc");
      EXPECT_TRUE(first.ok());
      phone.set_static_key(noise::Secret32(std::vector<std::uint8_t>(32, 0x7C)));
      c.break_re_pair(phone, dir.file("data"));
      auto again = co_await connect_server(state, link_store, phone.address(), "pc");
      EXPECT_FALSE(again.ok());
      if (!again) error = again.error().text();
    });
    // Both failures surface as the same re-pair text, not as the refusal or the save error.
    EXPECT_EQ(error, "re-emparejando con la identidad nueva del servidor");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].mode, noise::MODE_PINNED);
    EXPECT_EQ(seen[2].mode, noise::MODE_FIRST_CONTACT);
    EXPECT_EQ(seen[2].msg3_received, c.phone_got_msg3);
    // The third connection never gets a login, in either case.
    EXPECT_FALSE(seen[2].login.has_value());
    EXPECT_TRUE(last_re_pair_line().ends_with(
        std::string("cifrado: identidad nueva de ") + SERVER_ID +
        " en LAN (\xC2\xBFreinstalaci\xC3\xB3n del m\xC3\xB3vil?); re-emparejando solo "
        "(olvidado=" +
        (c.forgotten ? "true" : "false") + ")"))
        << last_re_pair_line();
    // Only the re-pair's own status: the refusal's text is not shown for it.
    EXPECT_EQ(events("status"), std::vector<std::string>{new_lan_status});
    // Only the first call's success published a "pairing" event.
    EXPECT_EQ(events("pairing").size(), 1u);
    if (c.forgotten) {
      // A saved forget clears the pin both in memory and in link.bin.
      EXPECT_FALSE(pin().has_value());
      EXPECT_FALSE(pin_on_disk().has_value());
    } else {
      // The blocking folder is removed before reading back; link.bin still holds the old key,
      // because no save reached it.
      std::filesystem::remove_all(dir.file("data") + "/Tarvellon/link.tmp");
      EXPECT_EQ(pin_on_disk(), (PinnedPeer{key_hex(old_key), "127.0.0.1"}));
    }
  }
}

TEST_F(ConnectServer, AfterAFailedRePairTheNextAttemptIsAFirstContact) {
  noise::PublicKey new_key{};
  auto seen = with_phone({}, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    auto first = co_await connect_server(state, link_store, phone.address(), "pc");
    EXPECT_TRUE(first.ok());
    phone.set_static_key(noise::Secret32(std::vector<std::uint8_t>(32, 0x7C)));
    new_key = phone.static_public();
    // The refused re-pair saves the forget, so the next call has no pin and goes straight to first
    // contact. That gives four connections: first contact, pinned, refused first contact and the
    // final first contact.
    phone.set_first_contact_status(1);
    auto refused = co_await connect_server(state, link_store, phone.address(), "pc");
    EXPECT_FALSE(refused.ok());
    phone.set_first_contact_status(std::nullopt);
    auto next = co_await connect_server(state, link_store, phone.address(), "pc");
    EXPECT_TRUE(next.ok()) << (next.ok() ? "" : next.error().text());
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].mode, noise::MODE_FIRST_CONTACT);
  EXPECT_TRUE(seen[3].greeting.has_value());
  EXPECT_EQ(pin_on_disk(), (PinnedPeer{key_hex(new_key), "127.0.0.1"}));
}

TEST_F(ConnectServer, AKeyThatCannotBeSavedFailsTheConnection) {
  const std::string unsaved =
      "cifrado: Handshake(\"no se pudo fijar la est\xC3\xA1tica: Is a directory (os error 21)\")";
  struct Case {
    const char* name;
    bool pinned_before;               // pinned while saves still worked
    bool remote;                      // reached from outside the local network
    std::optional<std::string> code;  // typed in the page
    std::uint8_t mode;
    std::string error;  // empty: connected
    bool logged_in;     // the phone got the login and greeting
  } cases[] = {
      {"first contact", false, false, std::nullopt, noise::MODE_FIRST_CONTACT, unsaved, false},
      {"pairing with the right code", false, true, "482913", noise::MODE_PAIRING, unsaved, true},
      {"a pinned server saves nothing", true, true, std::nullopt, noise::MODE_PINNED, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();

    test::FakePhoneConfig cfg;
    cfg.pairing_code = "482913";
    cfg.heartbeat = milliseconds(20);
    std::string error;
    auto seen = with_phone(cfg, [&](test::FakePhone& phone) -> asio::awaitable<void> {
      if (c.pinned_before) {
        auto first = co_await connect_server(state, link_store, phone.address(), "pc");
        EXPECT_TRUE(first.ok());
      }
      // Saves are blocked only after the optional first call, so that call's pin reached link.bin.
      block_link_store_saves(dir.file("data"));
      if (c.code) set_pairing_code(state, *c.code);
      noise::NoiseConnectOptions options;
      if (c.remote) options.peer_is_local = &remote_peer;
      auto link = co_await connect_server(state, link_store, phone.address(), "pc", options);
      if (!link) error = link.error().text();
    });
    EXPECT_EQ(error, c.error);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().mode, c.mode);
    // In every case the phone got message 3: the save fails only after the handshake. First
    // contact fails before the login, while pairing fails after the phone got the login and
    // greeting, since its pin is saved once the phone's first message confirms it.
    EXPECT_TRUE(seen.back().msg3_received);
    EXPECT_EQ(seen.back().greeting.has_value(), c.logged_in) << seen.back().end;
    EXPECT_EQ(take_pairing_code(state), std::nullopt);
    EXPECT_TRUE(events("status").empty());
    // One event from the earlier pinning call plus one if this call succeeded: 2 for the pinned
    // case and 0 for the others.
    EXPECT_EQ(events("pairing").size(), (c.pinned_before ? 1u : 0u) + (c.error.empty() ? 1u : 0u));
    // The blocking folder is removed before reading link.bin, which should hold a pin only when
    // one was saved before the block.
    std::filesystem::remove_all(dir.file("data") + "/Tarvellon/link.tmp");
    EXPECT_EQ(pin_on_disk().has_value(), c.pinned_before);
  }
}

TEST_F(ConnectServer, RefusalsPublishTheirTextAndUseUpTheCode) {
  struct Case {
    std::uint8_t status;
    std::string text;
  } cases[] = {
      {1,
       "Para reconocer tu servidor por primera vez, ten un mando enchufado en el m\xC3\xB3vil y "
       "hazlo "
       "en tu red local."},
      {2, "Abre el emparejamiento en el m\xC3\xB3vil e int\xC3\xA9ntalo de nuevo."},
      {3, "Demasiados intentos. Espera cinco minutos y reintenta."},
      {4, "El cliente y el servidor tienen versiones incompatibles. Actualiza los dos."},
      {9, "El servidor rechaz\xC3\xB3 la conexi\xC3\xB3n cifrada."},
  };
  for (const auto& c : cases) {
    // Each status code the phone may send is run once, through a fresh phone.
    SCOPED_TRACE(c.status);
    // Events accumulate in `received`, so it is cleared to keep the previous case's status out of
    // this one.
    received.clear();
    // With a code pending, even a local connection uses pairing mode, as the mode check below
    // shows.
    set_pairing_code(state, "111111");
    test::FakePhoneConfig cfg;
    cfg.status = c.status;
    std::string error;
    auto seen = with_phone(cfg, [&](test::FakePhone& phone) -> asio::awaitable<void> {
      auto link = co_await connect_server(state, link_store, phone.address(), "pc");
      EXPECT_FALSE(link.ok());
      if (!link) error = link.error().text();
    });
    // The error names the raw status, while the published offline status uses
    // pairing_failure_text's text for it.
    EXPECT_EQ(error, "cifrado: Rejected(" + std::to_string(c.status) + ")");
    EXPECT_EQ(pairing_failure_text(c.status), c.text);
    EXPECT_EQ(events("status"), std::vector<std::string>{offline_status(c.text)});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mode, noise::MODE_PAIRING);
    EXPECT_FALSE(pin().has_value());
    EXPECT_EQ(take_pairing_code(state), std::nullopt);
    EXPECT_TRUE(events("pairing").empty());
  }
}

TEST_F(ConnectServer, AddressesTheEncryptedLinkCannotUse) {
  set_pairing_code(state, "222222");
  // None of these can give the encrypted link a port: one has no port, "+" has no digits, "-1" is
  // negative, and 65535 has no port one above it.
  for (const char* address : {"servidor.local", "10.0.0.20:65535", "10.0.0.20:+", "10.0.0.20:-1"}) {
    std::string error;
    EXPECT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      auto link = co_await connect_server(state, link_store, address, "pc");
      if (!link) error = link.error().text();
    }));
    // The error quotes the address as given.
    EXPECT_EQ(error, std::string("direcci\xC3\xB3n de servidor inv\xC3\xA1lida: ") + address);
  }
  // The code waits for an attempt that gets as far as the server.
  EXPECT_EQ(take_pairing_code(state), "222222");
}

// The port may carry one leading plus and leading zeros and must be 0 to 65535. Anything before
// the colon is kept as the host, brackets included. A missing colon, an empty or sign-only port, a
// minus, a double plus or a non-digit is rejected.
TEST(SplitServerAddress, HostAndPort) {
  struct Case {
    const char* address;
    std::optional<std::pair<std::string, std::uint16_t>> split;
  } cases[] = {
      {"10.0.0.20:7575", std::pair<std::string, std::uint16_t>{"10.0.0.20", 7575}},
      {"[::1]:+7575", std::pair<std::string, std::uint16_t>{"[::1]", 7575}},
      {"movil.local:007575", std::pair<std::string, std::uint16_t>{"movil.local", 7575}},
      {"h:0", std::pair<std::string, std::uint16_t>{"h", 0}},
      {"h:65535", std::pair<std::string, std::uint16_t>{"h", 65535}},
      {"h:65536", std::nullopt},
      {"h:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:-", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:++1", std::nullopt},
      {"h:7a", std::nullopt},
      {"sin-puerto", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_server_address(c.address);
    ASSERT_EQ(got.has_value(), c.split.has_value()) << c.address;
    if (got) {
      EXPECT_EQ(got->host, c.split->first) << c.address;
      EXPECT_EQ(got->port, c.split->second) << c.address;
    }
  }
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when it goes out of scope on
  // return, so nothing listens on the port afterwards.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST_F(ConnectServer, RefusedConnectionsNameTheSystemError) {
  const std::uint16_t port = closed_port();
  const std::string plain_address = "127.0.0.1:" + std::to_string(port);
  // The encrypted link goes one port up, so aim one below the closed port.
  const std::string encrypted_address = "127.0.0.1:" + std::to_string(port - 1);
  std::string plain_error, encrypted_error;
  EXPECT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    auto link = co_await connect_server(state, link_store, encrypted_address, "pc");
    if (!link) encrypted_error = link.error().text();
  }));
  // Encryption stays off for the rest of the test, so the loop below also takes the plain path.
  set_encryption(false);
  EXPECT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
    auto link = co_await connect_server(state, link_store, plain_address, "pc");
    if (!link) plain_error = link.error().text();
  }));
  EXPECT_EQ(
      encrypted_error,
      "cifrado: Io(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })");
  // The plain path prefixes the address to the system's message, while the encrypted path reports
  // the raw I/O error.
  EXPECT_EQ(plain_error, "conectando a " + plain_address + ": Connection refused (os error 111)");

  // With encryption off, these addresses reach the plain connect, which reports its own parse
  // error for a missing port and for a port above 65535. The ternary picks the expected text by
  // the address's first character.
  for (const char* address : {"sin-puerto", "127.0.0.1:70000"}) {
    std::string error;
    EXPECT_TRUE(test::run_async([&]() -> asio::awaitable<void> {
      auto link = co_await connect_server(state, link_store, address, "pc");
      if (!link) error = link.error().text();
    }));
    EXPECT_EQ(error, std::string("conectando a ") + address +
                         (address[0] == 's' ? ": invalid socket address" : ": invalid port value"));
  }
}

TEST_F(ConnectServer, SilentServerFailsTheAttemptInTime) {
  test::FakePhoneConfig cfg;
  cfg.silent = true;
  std::string error;
  with_phone(cfg, [&](test::FakePhone& phone) -> asio::awaitable<void> {
    noise::NoiseConnectOptions quick;
    // Caps each handshake read at 150 ms, so the silent phone fails the call quickly, and the
    // budget appears in the error text.
    quick.read_budget = milliseconds(150);
    auto link = co_await connect_server(state, link_store, phone.address(), "pc", quick);
    if (!link) error = link.error().text();
  });
  // The reconnect loop reads "timed out" as a server that does not answer.
  EXPECT_EQ(
      error,
      "cifrado: Io(Custom { kind: TimedOut, error: \"handshake read timed out after 150 ms\" })");
  // A timeout publishes no status.
  EXPECT_TRUE(events("status").empty());
}

}  // namespace
}  // namespace tarvellon
