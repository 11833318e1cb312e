// The interface server takes connections only from programs of the user who runs it: another
// account of the same computer is closed unread and cannot take the user's places.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/config.hpp"
#include "host/log.hpp"
#include "support/other_account.hpp"
#include "ui_test_server.hpp"

namespace tarvellon {
namespace {

std::size_t log_lines_containing(std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : recent_log())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

TEST(UiServerAccounts, AnotherAccountIsClosedUnreadAndLoggedOnce) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  std::atomic<int> autostart_calls{0};
  UiHooks hooks = test::UiServerFixture::with_fixture_pages();
  hooks.set_start_with_windows = [&](bool) { ++autostart_calls; };
  test::UiServerFixture server(std::move(hooks));
  const std::string refused = "interfaz: conexión de otra cuenta rechazada (uid 65534)";
  const std::size_t refused_before = log_lines_containing(refused);
  const UserConfig config_before = load_config();
  const std::string ask =
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"another server address", "GET /config/set?key=server&value=127.0.0.1%3A1" + ask},
      {"the autostart entry", "GET /config/set?key=start_with_windows&value=1" + ask},
      {"the log's last lines", "GET /__diag" + ask},
      {"the page", "GET /" + ask},
  };
  for (const auto& c : cases) {
    test::OtherAccountClients other(
        test::OtherAccountClients::Plan::asking(server.port(), 3, c.request));
    const auto outcome = other.outcome();
    ASSERT_TRUE(outcome.has_value()) << c.what;
    EXPECT_EQ(outcome->connected, 3u) << c.what;
    EXPECT_EQ(outcome->reply_bytes, 0u) << c.what;
    EXPECT_EQ(outcome->closed, 3u) << c.what;
  }
  EXPECT_EQ(load_config(), config_before);
  EXPECT_EQ(autostart_calls.load(), 0);
  // Twelve connections within the minute: one line.
  EXPECT_EQ(log_lines_containing(refused), refused_before + 1);

  // The user's own programs are served as before.
  const std::string own = server.request("GET /config/set?key=server&value=127.0.0.1%3A1" + ask);
  EXPECT_NE(own.find(R"({"ok":true)"), std::string::npos) << own;
  EXPECT_EQ(load_config().server, "127.0.0.1:1");
}

TEST(UiServerAccounts, TheUsersPageIsAnsweredWhileAnotherAccountHoldsManyIdleSockets) {
  if (auto why = test::other_account_unavailable()) FAIL() << *why;
  test::UiServerFixture server;
  // More than the server's connection cap, held open and silent.
  test::OtherAccountClients idle(test::OtherAccountClients::Plan::idle(server.port(), 300));
  const auto outcome = idle.outcome();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->connected, 300u);
  // Queued behind all of them.
  const std::string reply = server.get("/");
  EXPECT_TRUE(reply.ends_with(test::fixture_page(server.port()))) << "reply: " << reply;
}

}  // namespace
}  // namespace tarvellon
