/*
 * Checks the tray icon on a private D-Bus session bus, with a test host (`TrayHost`) that acts as
 * the status-notifier watcher, reads the exported menu and item properties, clicks entries and
 * calls item methods. The `TrayOnBus` fixture starts one dbus-daemon per suite, points
 * `DBUS_SESSION_BUS_ADDRESS` at it, and keeps the process's shared session connection only if that
 * connection really belongs to this daemon. Each test makes a tray whose posted events land in
 * `events_`. Menus are compared through `describe`, which leaves out server-chosen ids, against
 * `expected_menu`. One test routes clicks through `EventLoopProxy`, `EventLoopHandler` and
 * `StopSignals` to check quit while an update hand-off blocks. A death test checks the no-bus
 * error in a process of its own.
 */
#include "main/tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "main/desktop.hpp"
#include "main/event_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "ui/embedded.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// Labels in menu order: show, settings, logs, autostart, quit. As the cases below show, every
// language other than exactly "en" gets this set.
const std::vector<std::string> SPANISH = {"Mostrar Tarvellon", "Ajustes\xE2\x80\xA6",
                                          "Abrir carpeta de registros", "Iniciar con Windows",
                                          "Salir"};
const std::vector<std::string> ENGLISH = {"Show Tarvellon", "Settings\xE2\x80\xA6",
                                          "Open logs folder", "Start with Windows", "Quit"};

// Only the exact string "en" selects English. Upper case, a longer word, the empty string and a
// trailing space all fall back to the Spanish set.
TEST(TrayTexts, EnglishOnlyForExactlyEn) {
  struct Case {
    const char* language;
    // A reference is enough here, because it binds to the namespace-scope vectors, which outlive
    // the cases array.
    const std::vector<std::string>& want;
  };
  const Case cases[] = {{"en", ENGLISH},      {"es", SPANISH}, {"EN", SPANISH},
                        {"english", SPANISH}, {"", SPANISH},   {"en ", SPANISH}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const TrayTexts& t = tray_texts(c.language);
    EXPECT_EQ(
        (std::vector<std::string>{std::string(t.show), std::string(t.settings), std::string(t.logs),
                                  std::string(t.autostart), std::string(t.quit)}),
        c.want);
  }
}

// The menu a host should read: the five items with the separator before the last.
std::vector<test::MenuEntry> expected_menu(const std::vector<std::string>& labels, bool checked) {
  std::vector<test::MenuEntry> menu;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The separator goes in before the fifth label (quit). For five labels this gives six entries:
    // standard, standard, standard, checkmark, separator, standard.
    if (i == 4) menu.push_back({0, "separator", "", "", -1, true, true});
    test::MenuEntry e{0, "standard", labels[i], "", -1, true, true};
    // The fourth label is the autostart item: a checkmark whose state is 1 or 0. Every other entry
    // keeps an empty toggle type and state -1.
    if (i == 3) {
      e.toggle_type = "checkmark";
      e.toggle_state = checked ? 1 : 0;
    }
    menu.push_back(e);
  }
  return menu;
}

// Everything but the ids, which the server chooses.
std::vector<std::string> describe(const std::vector<test::MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    // Each entry becomes one line joined with '|', e.g. "standard|Quit||-1|on|shown". When two
    // such vectors differ, the failure shows which field did.
    out.push_back(e.type + "|" + e.label + "|" + e.toggle_type + "|" +
                  std::to_string(e.toggle_state) + "|" + (e.enabled ? "on" : "off") + "|" +
                  (e.visible ? "shown" : "hidden"));
  }
  return out;
}

// The process's session bus is a dbus-daemon of this suite's own.
class TrayOnBus : public ::testing::Test {
 protected:
  // The daemon must be running and the variable set before `g_bus_get_sync`, which finds the
  // session bus through `DBUS_SESSION_BUS_ADDRESS`. If connecting fails, `session_` stays null and
  // every test stops in `SetUp`.
  static void SetUpTestSuite() {
    bus_ = new test::PrivateBus();
    env_ = new test::ScopedEnv("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    // `g_bus_get_sync` returns the process-wide shared session connection, so a connection made
    // earlier to some other bus would be returned instead. The probe below checks for that.
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session_ == nullptr) return;
    // Stopping the daemon at the end must not end the test process.
    g_dbus_connection_set_exit_on_close(session_, FALSE);
    // The process keeps the first session bus it connects to: make sure that one is ours.
    GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // A separate connection asks the private daemon whether it knows the unique name of
    // `session_`. If it does, the shared connection is to this daemon. The call waits at most 5000
    // ms.
    GVariant* reply =
        probe == nullptr
            ? nullptr
            : g_dbus_connection_call_sync(
                  probe, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", g_dbus_connection_get_unique_name(session_)),
                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // `ours` stays FALSE when the probe connection or the call failed, so any failure counts as
    // the wrong bus.
    gboolean ours = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &ours);
      g_variant_unref(reply);
    }
    if (probe != nullptr) {
      g_dbus_connection_close_sync(probe, nullptr, nullptr);
      g_object_unref(probe);
    }
    // Dropping the connection makes every test fail in `SetUp` with a clear message instead of
    // running against another bus.
    if (!ours) {
      g_object_unref(session_);
      session_ = nullptr;
    }
  }

  // Undoes the setup in reverse order: the shared connection is closed and released before `env_`,
  // and then `bus_`, are deleted.
  static void TearDownTestSuite() {
    if (session_ != nullptr) {
      g_dbus_connection_close_sync(session_, nullptr, nullptr);
      g_object_unref(session_);
      session_ = nullptr;
    }
    delete env_;
    env_ = nullptr;
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    // Failing here skips the test body, so no tray is created on a bus that is not this suite's
    // own.
    ASSERT_NE(session_, nullptr) << "the session bus is not this suite's own dbus-daemon";
  }

  // Lets the bus traffic of the finished test settle before the next one.
  void TearDown() override { test::pump_for(50ms); }

  // The event callback keeps the fixture's `this`. The trays made here are locals of the test
  // body, so they are destroyed before the fixture. On failure this returns null after recording
  // the error, which is why callers `ASSERT_TRUE` the result.
  std::unique_ptr<Tray> make(const char* language, bool checked) {
    auto tray = create_tray(language, checked,
                            [this](std::string event) { events_.push_back(std::move(event)); });
    if (!tray) ADD_FAILURE() << tray.error().text();
    return tray ? std::move(*tray) : nullptr;
  }

  // Returns an empty menu after a failed read, so a comparison then fails with the read error
  // already recorded.
  std::vector<test::MenuEntry> menu(test::TrayHost& host) {
    auto read = host.read_menu();
    if (!read) ADD_FAILURE() << read.error().text();
    return read ? *read : std::vector<test::MenuEntry>{};
  }

  static const std::string& address() { return bus_->address(); }

  // Events are kept in the order the tray posted them. Tests clear this before each action they
  // check.
  std::vector<std::string> events_;

 private:
  // These are static, so every test of the suite shares one daemon, one environment override and
  // one connection.
  static inline test::PrivateBus* bus_ = nullptr;
  static inline test::ScopedEnv* env_ = nullptr;
  static inline GDBusConnection* session_ = nullptr;
};

// Each case makes a new tray on the same host, and the previous one is destroyed at the end of its
// loop turn. Registrations add up, so the third case waits for the third registration.
TEST_F(TrayOnBus, MenuFollowsTheLanguageRuleAndTheCheckArgument) {
  struct Case {
    const char* language;
    bool checked;
    const std::vector<std::string>& labels;
  };
  const Case cases[] = {{"en", false, ENGLISH}, {"en", true, ENGLISH},      {"es", true, SPANISH},
                        {"EN", false, SPANISH}, {"english", true, SPANISH}, {"", false, SPANISH}};
  test::TrayHost host(address());
  int registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("language \"") + c.language + "\" checked " +
                 (c.checked ? "yes" : "no"));
    auto tray = make(c.language, c.checked);
    ASSERT_TRUE(tray);
    // `++registered` waits for this tray's own registration, not an earlier one that is already
    // counted.
    ASSERT_TRUE(host.wait_for_registrations(++registered));
    EXPECT_EQ(describe(menu(host)), describe(expected_menu(c.labels, c.checked)));
  }
}

// The ids read before any change must survive every step, so relabelling and checking have to
// update the entries in place. "fr" and "" fall back to Spanish. "check again" repeats a state
// that is already set.
TEST_F(TrayOnBus, RelabelAndCheckMarkShowThroughTheBus) {
  test::TrayHost host(address());
  auto tray = make("es", true);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(host.wait_for_registrations());
  // Only the ids of this first read are used later.
  const auto ids_before = menu(host);

  struct Step {
    const char* what;
    void (*apply)(Tray&);
    const std::vector<std::string>& labels;
    bool checked;
  };
  const Step steps[] = {
      {"relabel en", [](Tray& t) { t.relabel("en"); }, ENGLISH, true},
      {"uncheck", [](Tray& t) { t.set_autostart_checked(false); }, ENGLISH, false},
      {"relabel fr", [](Tray& t) { t.relabel("fr"); }, SPANISH, false},
      {"check", [](Tray& t) { t.set_autostart_checked(true); }, SPANISH, true},
      {"check again", [](Tray& t) { t.set_autostart_checked(true); }, SPANISH, true},
      {"relabel empty", [](Tray& t) { t.relabel(""); }, SPANISH, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.apply(*tray);
    const auto now = menu(host);
    EXPECT_EQ(describe(now), describe(expected_menu(step.labels, step.checked)));
    // The size is asserted before the ids are compared by index.
    ASSERT_EQ(now.size(), ids_before.size());
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].id, ids_before[i].id);
  }
}

// The menu is read and the bus left to settle for 100 ms first, so the baseline `seen` already
// counts any signals from registration and the first read.
TEST_F(TrayOnBus, ChangesAreSignalledToTheHost) {
  test::TrayHost host(address());
  auto tray = make("es", false);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(host.wait_for_registrations());
  menu(host);
  test::pump_for(100ms);
  // A host that cached the menu refreshes on these signals only.
  int seen = host.menu_signals();
  // Each change must push the signal count strictly above the value taken just before it.
  tray->relabel("en");
  EXPECT_TRUE(test::pump_until([&] { return host.menu_signals() > seen; }));
  seen = host.menu_signals();
  tray->set_autostart_checked(true);
  EXPECT_TRUE(test::pump_until([&] { return host.menu_signals() > seen; }));
}

// The menu has six entries: five items plus the separator. After each click the test waits for the
// first event, then 20 ms more, so that a duplicate event would also show. Exactly one event is
// expected.
TEST_F(TrayOnBus, EachClickPostsItsEvent) {
  test::TrayHost host(address());
  auto tray = make("en", true);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(host.wait_for_registrations());
  const auto entries = menu(host);
  ASSERT_EQ(entries.size(), 6u);
  // In menu order; the separator is no item of ours and posts the empty event.
  const char* want[] = {"tray-show", "tray-settings", "tray-logs", "tray-autostart",
                        "",          "tray-exit"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].label);
    events_.clear();
    ASSERT_TRUE(host.click(entries[i].id));
    ASSERT_TRUE(test::pump_until([&] { return !events_.empty(); }));
    test::pump_for(20ms);
    EXPECT_EQ(events_, std::vector<std::string>{want[i]});
  }
  // The check mark is the event loop's to flip: a click alone leaves it.
  EXPECT_EQ(menu(host)[3].toggle_state, 1);
}

// Pumps the loop in short slices until `done` holds or 10 s have passed, for a `done` that
// another thread makes true without waking the loop.
bool pump_in_slices(const std::function<bool()>& done) {
  // The deadline is fixed once. The last `done()` is returned, so a condition that became true
  // during the final slice still counts.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) test::pump_for(10ms);
  return done();
}

// The menu's quit as the window's loop runs it (the tray, the loop's proxy, the handler, the stop
// signals): while the update is handed over the loop goes on answering the tray host, a second
// quit starts nothing more, a stop signal is handled at once, and the end comes when the
// hand-off returns.
TEST_F(TrayOnBus, QuitLeavesTheLoopAnsweringWhileTheUpdateIsHandedOver) {
  // The lambdas given to `ops`, the proxy and `stop` hold copies of the `shared_ptr`, so the
  // record lives as long as the last of them. `mutex` guards `handoffs`, `released` and
  // `returned`. `exit_code` is atomic so it can be read here without the lock.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int handoffs = 0;
    bool released = false;
    bool returned = false;
    std::atomic<int> exit_code{-1};
    int delivered = 0;  // on the loop's thread only
    int stops = 0;      // likewise
  };
  const auto shared = std::make_shared<Shared>();
  ShellOps ops;
  ops.hide_window = [] {};
  ops.window_visible = [] { return false; };
  // Counts the hand-off, wakes any waiter, then blocks until `release()` sets `released` or 10 s
  // pass. This lets the test act while the hand-off is in progress.
  ops.apply_pending_update = [shared] {
    std::unique_lock lock(shared->mutex);
    ++shared->handoffs;
    shared->changed.notify_all();
    // Bounded, so a loop that waits for the hand-off shows as a failure, not a hang.
    shared->changed.wait_for(lock, 10s, [&] { return shared->released; });
    shared->returned = true;
  };
  ops.exit = [shared](int code) { shared->exit_code = code; };
  const auto handler = std::make_shared<EventLoopHandler>(std::move(ops), false);
  const auto release = [shared] {
    const std::lock_guard lock(shared->mutex);
    shared->released = true;
    shared->changed.notify_all();
  };
  // Runs before the handler's end, which waits for the hand-off.
  const std::unique_ptr<const void, std::function<void(const void*)>> release_at_end(
      shared.get(), [release](const void*) { release(); });
  // Reads `handoffs` and `returned` together under the lock, as one snapshot.
  const auto state = [shared] {
    const std::lock_guard lock(shared->mutex);
    return std::pair(shared->handoffs, shared->returned);
  };

  // Counts each delivery and forwards it through a `weak_ptr`, so an event that arrives after the
  // handler is gone is dropped instead of keeping the handler alive.
  const EventLoopProxy proxy([shared, weak = std::weak_ptr(handler)](std::string text) {
    ++shared->delivered;
    if (const auto h = weak.lock()) h->on_user_event(text);
  });
  // Counts the stop signals handled, for the SIGTERM sent further down.
  const StopSignals stop([shared] { ++shared->stops; });
  test::TrayHost host(address());
  auto tray =
      create_tray("en", false, [proxy](std::string event) { proxy.post(std::move(event)); });
  ASSERT_TRUE(tray) << tray.error().text();
  ASSERT_TRUE(host.wait_for_registrations());
  const auto entries = menu(host);
  ASSERT_EQ(entries.size(), 6u);
  // Quit is the sixth entry (index 5), after the separator.
  const std::int32_t quit = entries[5].id;

  ASSERT_TRUE(host.click(quit));
  // Waits until the hand-off has started and is now blocked inside `apply_pending_update`.
  ASSERT_TRUE(pump_in_slices([&] { return state().first == 1; }));
  // The host can still read the menu while the hand-off blocks, which shows the loop keeps
  // answering bus calls.
  EXPECT_EQ(describe(menu(host)), describe(expected_menu(ENGLISH, false)));
  EXPECT_EQ(state(), std::pair(1, false)) << "the menu answered only after the hand-off returned";
  // The second quit must be accepted and delivered (`delivered` reaches 2). The checks above and
  // below show that `handoffs` stays at 1.
  const Status again = host.click(quit);
  EXPECT_TRUE(again) << (again ? "" : again.error().text());
  ASSERT_TRUE(test::pump_until([&] { return shared->delivered == 2; }));
  ::kill(::getpid(), SIGTERM);
  // The SIGTERM sent to this process must be handled while the hand-off still blocks. `exit_code`
  // at -1 shows no exit has happened yet.
  EXPECT_TRUE(test::pump_until([&] { return shared->stops == 1; })) << "the stop was not handled";
  EXPECT_EQ(state(), std::pair(1, false)) << "the stop came only after the hand-off returned";
  EXPECT_EQ(shared->exit_code, -1);

  // Once released, the hand-off returns and only then does the exit run, with code 0. The pair (1,
  // true) confirms that exactly one hand-off ran.
  release();
  EXPECT_TRUE(pump_in_slices([&] { return shared->exit_code != -1; }));
  EXPECT_EQ(shared->exit_code, 0);
  EXPECT_EQ(state(), std::pair(1, true));
}

// Only `Activate` posts "tray-show", whatever its coordinates, including 0,0. `SecondaryActivate`,
// `ContextMenu` and `Scroll` post nothing.
TEST_F(TrayOnBus, OnlyALeftClickOnTheIconPostsShow) {
  test::TrayHost host(address());
  auto tray = make("es", false);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(host.wait_for_registrations());
  struct Case {
    const char* method;
    GVariant* (*parameters)();
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Activate", [] { return g_variant_new("(ii)", 10, 20); }, {"tray-show"}},
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 20); }, {}},
      {"ContextMenu", [] { return g_variant_new("(ii)", 10, 20); }, {}},
      {"Scroll", [] { return g_variant_new("(is)", 1, "vertical"); }, {}},
      {"Activate", [] { return g_variant_new("(ii)", 0, 0); }, {"tray-show"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    events_.clear();
    // A fresh parameter tuple is built for each call.
    ASSERT_TRUE(host.call_item(c.method, c.parameters()));
    test::pump_for(20ms);
    EXPECT_EQ(events_, c.want);
  }
}

// The item's bus name is made from this process id and a counter of 1. The watcher's
// registered-items list holds the name followed by the object path.
TEST_F(TrayOnBus, ItemShowsTitleTooltipAndTheConvertedPicture) {
  test::TrayHost host(address());
  auto tray = make("es", false);
  ASSERT_TRUE(tray);
  ASSERT_TRUE(host.wait_for_registrations());
  EXPECT_EQ(host.item_bus_name(), "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  EXPECT_EQ(host.item_path(), "/StatusNotifierItem");
  auto listed = host.registered_items_property();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, std::vector<std::string>{host.item_bus_name() + host.item_path()});
  auto host_flag = host.host_registered_property();
  ASSERT_TRUE(host_flag);
  EXPECT_TRUE(*host_flag);

  auto item = host.read_item();
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->title, "Tarvellon");
  EXPECT_EQ(item->tooltip_title, "Tarvellon");
  EXPECT_EQ(item->id, "Tarvellon");
  EXPECT_EQ(item->category, "ApplicationStatus");
  EXPECT_EQ(item->status, "Active");
  EXPECT_FALSE(item->item_is_menu);
  EXPECT_FALSE(item->menu_path.empty());
  EXPECT_EQ(item->icon_width, 64);
  EXPECT_EQ(item->icon_height, 64);

  // 16384 bytes is 64 × 64 pixels of 4 bytes each.
  const EmbeddedFile& rgba = embedded::tray_icon;
  ASSERT_EQ(rgba.size, 16384u);
  ASSERT_EQ(item->icon_argb.size(), rgba.size);
  // Corners, the centre and the first pixel whose four channels all differ (where any
  // channel mix-up shows).
  std::vector<std::size_t> pixels = {0, 63, 64 * 32 + 32, 64 * 63, 64 * 64 - 1};
  // The search stops at the first pixel whose four bytes are all different and appends it as a
  // sixth sample. The assertion below requires that one was found.
  for (std::size_t p = 0; p < 64 * 64; ++p) {
    const unsigned char* px = rgba.data + 4 * p;
    if (px[0] != px[1] && px[0] != px[2] && px[0] != px[3] && px[1] != px[2] && px[1] != px[3] &&
        px[2] != px[3]) {
      pixels.push_back(p);
      break;
    }
  }
  ASSERT_EQ(pixels.size(), 6u) << "the picture has no pixel with four distinct channels";
  for (std::size_t p : pixels) {
    SCOPED_TRACE("pixel " + std::to_string(p));
    const unsigned char* px = rgba.data + 4 * p;
    const std::uint8_t* out = item->icon_argb.data() + 4 * p;
    // The item's picture has each pixel rotated by one byte: output byte 0 is the input's fourth
    // byte, and output bytes 1–3 are input bytes 0–2.
    EXPECT_EQ(out[0], px[3]);
    EXPECT_EQ(out[1], px[0]);
    EXPECT_EQ(out[2], px[1]);
    EXPECT_EQ(out[3], px[2]);
  }
}

// The tray starts with no watcher on the bus. Each round starts a fresh host and destroys it at
// the end of the turn. Each host must see exactly one registration, still one after 50 ms more, so
// the tray registers again whenever a watcher appears.
TEST_F(TrayOnBus, RegistersWhenAWatcherAppearsAndAgainAfterItRestarts) {
  auto tray = make("en", false);
  ASSERT_TRUE(tray);
  test::pump_for(200ms);  // no watcher yet: the icon waits
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("watcher " + std::to_string(round + 1));
    test::TrayHost host(address());
    ASSERT_TRUE(host.wait_for_registrations());
    test::pump_for(50ms);
    EXPECT_EQ(host.registrations(), 1);
    EXPECT_EQ(describe(menu(host)), describe(expected_menu(ENGLISH, false)));
  }
}

// A second tray in the same process fails because the object path is already taken, and its error
// text names that path.
TEST_F(TrayOnBus, ASecondIconCannotTakeTheSameObject) {
  auto first = make("es", false);
  ASSERT_TRUE(first);
  auto second = create_tray("es", false, [](std::string) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("/StatusNotifierItem"), std::string::npos)
      << second.error().text();
}

// With the "threadsafe" style the child runs in a re-executed copy of the test binary. The child
// points the bus address at a nonexistent socket, prints the creation error, and exits 0 only if
// creation failed. `_Exit` skips destructors and atexit handlers. The printed error must match the
// given pattern.
TEST(TrayWithoutBus, NoSessionBusIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own: the session bus is connected once per process.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvellon-test-bus", 1);
        auto tray = create_tray("es", false, [](std::string) {});
        if (!tray) std::fprintf(stderr, "%s\n", tray.error().text().c_str());
        std::_Exit(tray ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "bus de sesi.+n: .+");
}

}  // namespace
}  // namespace tarvellon
