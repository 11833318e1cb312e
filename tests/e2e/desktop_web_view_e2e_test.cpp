// The program's web view, built in this process on a test desktop of its own: it shows its own
// page and nothing else, however a foreign page would be brought in (a load from outside, a
// script or link navigation, a form, a frame, a new window).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_stack.hpp"
#include "main/host_window.hpp"
#include "main/page_protocol.hpp"
#include "support/desktop_session.hpp"
#include "support/listener.hpp"
#include "support/temp_dir.hpp"

// The font and script engines keep their caches for the life of the process; the leak checker
// at exit would take them for leaks of this test.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or `limit` passes; returns whether `done` held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    g_usleep(10'000);
  }
  return done();
}

// Everything sent to `listener` so far. The engine may open a connection ahead of a load it is
// asked for (a preconnect); only bytes of a request count.
std::string bytes_received(const test::Listener& listener) {
  std::string got;
  pollfd p{listener.fd(), POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    const int c = ::accept(listener.fd(), nullptr, nullptr);
    if (c < 0) break;
    timeval limit{0, 300'000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[512];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(c);
  }
  return got;
}

std::string current_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr ? uri : "";
}

TEST(DesktopWebViewE2E, ShowsOnlyTheProgramsOwnPage) {
  test::DesktopSession desktop;
  test::TempDir data;
  test::ScopedEnv display("DISPLAY", desktop.display());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop.bus_address());
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv no_a11y("NO_AT_BRIDGE", "1");
  test::ScopedEnv data_dir("LOCALAPPDATA", data.path());
  ASSERT_TRUE(init_toolkit());
  auto window = create_main_window();
  ASSERT_TRUE(window);

  // The page's own requests go to a closed port; the foreign page's server only counts whether
  // anything ever connected.
  test::Listener foreign;
  std::vector<std::string> messages;
  auto view =
      create_web_view(*window, e2e::free_port(), [&](std::string m) { messages.push_back(m); });
  ASSERT_TRUE(view);
  WebKitWebView* web = *view;
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(web); }, 30s));
  ASSERT_EQ(current_uri(web), PAGE_URL);

  const std::string url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/";
  const std::string quoted = "'" + url + "'";
  struct Case {
    const char* name;
    std::function<void()> attempt;
  } cases[] = {
      {"load from outside", [&] { webkit_web_view_load_uri(web, url.c_str()); }},
      {"script navigation", [&] { evaluate_script(web, "location.href = " + quoted); }},
      {"link click",
       [&] {
         evaluate_script(web, "const a = document.createElement('a'); a.href = " + quoted +
                                  "; document.body.appendChild(a); a.click();");
       }},
      {"form submission",
       [&] {
         evaluate_script(web, "const f = document.createElement('form'); f.action = " + quoted +
                                  "; document.body.appendChild(f); f.submit();");
       }},
      {"frame",
       [&] {
         evaluate_script(web, "const i = document.createElement('iframe'); i.src = " + quoted +
                                  "; document.body.appendChild(i);");
       }},
      {"new window", [&] { evaluate_script(web, "window.open(" + quoted + ");"); }},
  };
  for (const Case& c : cases) {
    // Each attempt is followed by a message through the page's bridge, so the attempt's script
    // is known to have run in the page before the foreign server is looked at.
    const std::string marker = std::string("probe:") + c.name;
    c.attempt();
    evaluate_script(web, "window.ipc.postMessage('" + marker + "')");
    const bool ran = pump_until(
        [&] { return std::find(messages.begin(), messages.end(), marker) != messages.end(); }, 10s);
    EXPECT_TRUE(ran) << c.name;
    pump_until([] { return false; }, 1s);
    EXPECT_EQ(bytes_received(foreign), "") << c.name;
    EXPECT_EQ(current_uri(web), PAGE_URL) << c.name;
  }
}

}  // namespace
}  // namespace tarvellon
