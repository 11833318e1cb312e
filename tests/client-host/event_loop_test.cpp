/*
 * Checks how page and tray texts map to commands, and how EventLoopHandler turns those commands,
 * close requests, round ends and window maps into ShellOps calls. The fixture fills every ShellOps
 * callback with a recorder that appends a short label under a mutex, so each test compares the
 * exact ordered list of calls. Settings are written to a config.ini under a temporary LOCALAPPDATA
 * before the handler is built, and the handler reads them from there. The global WINDOW_SHOWN is
 * reset around each test. The update hand-off can be held on a condition variable, so tests can
 * watch the handler while a quit is still in progress.
 */
#include "main/event_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "host/config.hpp"
#include "host/shared_state.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// Matching is exact and case-sensitive, and a trailing space or newline makes a text ignored.
// "lang:" is the only prefix form, so "lang:" with nothing after it is still a language command
// while a bare "lang" is not.
TEST(ClassifyUserEvent, WholeTextsAndTheLanguagePrefix) {
  struct Case {
    const char* text;
    UserCommand want;
  } cases[] = {
      {"min", UserCommand::minimize},        {"max", UserCommand::maximize},
      {"drag", UserCommand::drag},           {"close", UserCommand::close},
      {"lang:en", UserCommand::language},    {"lang:", UserCommand::language},
      {"tray-show", UserCommand::tray_show}, {"tray-settings", UserCommand::tray_settings},
      {"tray-logs", UserCommand::tray_logs}, {"tray-autostart", UserCommand::tray_autostart},
      {"tray-exit", UserCommand::tray_exit}, {"", UserCommand::ignored},
      {"Min", UserCommand::ignored},         {"max ", UserCommand::ignored},
      {"tray-show\n", UserCommand::ignored}, {"LANG:en", UserCommand::ignored},
      {"lang", UserCommand::ignored},        {"closed", UserCommand::ignored},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_user_event(c.text), c.want) << '"' << c.text << '"';
  }
}

// Records every operation the handler asks for, in order; the quit's hand-off and end come from
// a thread of their own.
class EventLoopHandlerTest : public ::testing::Test {
 protected:
  // WINDOW_SHOWN is process-wide, so both the constructor and the destructor set it to true;
  // otherwise a test that clears it would change the next test's starting state.
  EventLoopHandlerTest() {
    WINDOW_SHOWN.store(true);
    ops_.hide_window = [this] {
      record("hide");
      visible = false;
    };
    ops_.show_window = [this] {
      record("show");
      visible = true;
    };
    ops_.window_visible = [this] { return visible; };
    ops_.minimize = [this] { record("minimize"); };
    ops_.toggle_maximize = [this] { record("maximize"); };
    ops_.begin_drag = [this] { record("drag"); };
    ops_.evaluate_script = [this](std::string_view s) { record("eval " + std::string(s)); };
    ops_.relabel_tray = [this](std::string_view l) { record("relabel " + std::string(l)); };
    ops_.set_autostart_checked = [this](bool c) { record(c ? "check on" : "check off"); };
    ops_.open_logs_folder = [this] { record("logs"); };
    ops_.set_start_with_windows = [this](bool on) { record(on ? "entry on" : "entry off"); };
    // Records first, then blocks while hold_update_ is set. This lets a test see which calls the
    // handler makes while the hand-off is still running.
    ops_.apply_pending_update = [this] {
      record("update");
      // This is the same mutex that record() uses. wait_for releases it while waiting, so calls
      // from other threads can still be recorded.
      std::unique_lock lock(mutex_);
      // Bounded, so a handler that waits for the hand-off itself shows as a failure, not a hang.
      changed_.wait_for(lock, 10s, [this] { return !hold_update_; });
    };
    ops_.exit = [this](int code) { record("exit " + std::to_string(code)); };
  }
  ~EventLoopHandlerTest() override { WINDOW_SHOWN.store(true); }

  void write_config(const std::string& text) {
    std::filesystem::create_directories(data_.path() + "/Tarvellon");
    std::ofstream(data_.path() + "/Tarvellon/config.ini") << text;
  }
  EventLoopHandler handler(bool start_hidden = false) {
    return EventLoopHandler(ops_, start_hidden);
  }

  void record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // Wakes wait_for_call and the held update so they re-check their conditions after each new
    // call.
    changed_.notify_all();
  }
  std::vector<std::string> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Whether `call` was recorded within the limit.
  bool wait_for_call(const std::string& call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, 10s, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  // The hand-off waits until release() while this holds.
  void hold_update() {
    const std::lock_guard lock(mutex_);
    hold_update_ = true;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    hold_update_ = false;
    changed_.notify_all();
  }

  // Returned by window_visible. Tests set it directly to act as if something outside the handler
  // had shown or hidden the window.
  bool visible = true;

 private:
  test::TempDir data_;
  // Declared after data_ because members are built in declaration order, so the temporary folder
  // exists before LOCALAPPDATA points at it.
  test::ScopedEnv local_{"LOCALAPPDATA", data_.path()};
  ShellOps ops_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool hold_update_ = false;
};

using Calls = std::vector<std::string>;

TEST_F(EventLoopHandlerTest, WindowCloseWithCloseToTrayHidesAndTrayShowBringsItBack) {
  auto h = handler();  // no settings file: close-to-tray is on by default
  h.on_close_request();
  EXPECT_TRUE(h.window_hidden());
  // The window's own close hides the window but leaves WINDOW_SHOWN set. The page's "close" in the
  // next test clears it.
  EXPECT_TRUE(WINDOW_SHOWN.load());
  h.on_user_event("tray-show");
  EXPECT_FALSE(h.window_hidden());
  EXPECT_TRUE(WINDOW_SHOWN.load());
  EXPECT_EQ(calls(), (Calls{"hide", "show"}));
}

TEST_F(EventLoopHandlerTest, PageCloseWithCloseToTrayClearsWindowShownUntilTrayShow) {
  write_config("close_to_tray=1\n");
  auto h = handler();
  h.on_user_event("close");
  EXPECT_TRUE(h.window_hidden());
  EXPECT_FALSE(WINDOW_SHOWN.load());
  // Shows the window and navigates the page through a script, but WINDOW_SHOWN stays false until
  // an explicit tray-show.
  h.on_user_event("tray-settings");
  EXPECT_FALSE(h.window_hidden());
  EXPECT_FALSE(WINDOW_SHOWN.load());
  h.on_user_event("tray-show");
  EXPECT_TRUE(WINDOW_SHOWN.load());
  EXPECT_EQ(calls(), (Calls{"hide", "show", "eval window.zpNav&&window.zpNav('ajustes')", "show"}));
}

TEST_F(EventLoopHandlerTest, WithoutCloseToTrayOnlyTheUsersExitsHandOverTheUpdate) {
  write_config("close_to_tray=0\n");
  struct Case {
    const char* event;  // nullptr: the window's own close request
    Calls want;
  } cases[] = {
      {nullptr, {"exit 0"}},
      {"close", {"update", "exit 0"}},
      {"tray-exit", {"update", "exit 0"}},
  };
  // With close-to-tray off, the window's own close request exits at once. Only the page's close
  // and the tray exit run the update first.
  for (const Case& c : cases) {
    clear();
    {
      // The handler's end waits for a hand-off it started.
      auto h = handler();
      // The handler lives only inside this block, so its destruction, which waits for any hand-off
      // it started, finishes before calls() is checked.
      if (c.event == nullptr) {
        h.on_close_request();
      } else {
        h.on_user_event(c.event);
      }
    }
    EXPECT_EQ(calls(), c.want) << (c.event ? c.event : "close request");
    EXPECT_TRUE(WINDOW_SHOWN.load());
  }
}

// While the update is handed over the caller (the window's loop) goes on: a second quit starts
// nothing more, the other commands work as ever, and the end comes once the hand-off returns.
TEST_F(EventLoopHandlerTest, QuitHandsTheUpdateOverOffTheCallersThreadAndOnlyOnce) {
  write_config("close_to_tray=0\n");
  for (const char* first : {"tray-exit", "close"}) {
    SCOPED_TRACE(first);
    clear();
    // Holds the update so it stays blocked on its own thread. ASSERT then proves that it started,
    // and that on_user_event returned without waiting for it.
    hold_update();
    auto h = handler();
    h.on_user_event(first);
    ASSERT_TRUE(wait_for_call("update"));
    EXPECT_EQ(calls(), Calls{"update"}) << "the caller waited for the hand-off";
    // The repeated quits record nothing because the hand-off is already under way. tray-show and
    // min still record "show" and "minimize".
    for (const char* again : {"tray-exit", "close", "tray-show", "min"}) h.on_user_event(again);
    EXPECT_EQ(calls(), (Calls{"update", "show", "minimize"}));
    release();
    ASSERT_TRUE(wait_for_call("exit 0"));
    EXPECT_EQ(calls(), (Calls{"update", "show", "minimize", "exit 0"}));
  }
}

// Each toggle sets the autostart entry, then the tray check mark, then asks the page to reload its
// settings. Two toggles leave the loaded config equal to the original.
TEST_F(EventLoopHandlerTest, AutostartTwiceLeavesSettingsAsTheyWere) {
  write_config("language=en\nstart_with_windows=0\n");
  const UserConfig before = load_config();
  auto h = handler();
  h.on_user_event("tray-autostart");
  EXPECT_TRUE(load_config().start_with_windows);
  h.on_user_event("tray-autostart");
  EXPECT_EQ(load_config(), before);
  EXPECT_EQ(calls(), (Calls{"entry on", "check on", "eval window.zpCfg&&window.zpCfg()",
                            "entry off", "check off", "eval window.zpCfg&&window.zpCfg()"}));
}

TEST_F(EventLoopHandlerTest, PageCommandsAndLanguageCodes) {
  auto h = handler();
  for (const char* e :
       {"min", "max", "drag", "lang:en", "lang:EN", "lang:", "tray-logs", "bogus", ""})
    h.on_user_event(e);
  // The language code is passed on exactly as given, "EN" included, and an empty code relabels
  // with an empty string. "bogus" and "" record nothing.
  EXPECT_EQ(calls(), (Calls{"minimize", "maximize", "drag", "relabel en", "relabel EN", "relabel ",
                            "logs"}));
  EXPECT_FALSE(h.window_hidden());
}

TEST_F(EventLoopHandlerTest, HiddenWindowThatBecameVisibleIsHiddenAgainEachRound) {
  auto h = handler(/*start_hidden=*/true);
  visible = false;
  // Starting hidden, a round end hides only when window_visible reports true, so this round
  // records nothing.
  h.on_round_end();
  EXPECT_TRUE(calls().empty());
  visible = true;  // something else showed it
  h.on_round_end();
  visible = true;
  // An ignored event also re-checks visibility. This second "visible = true" therefore records the
  // second hide.
  h.on_user_event("bogus");
  EXPECT_EQ(calls(), (Calls{"hide", "hide"}));
  EXPECT_TRUE(h.window_hidden());

  // A map reported by the display counts whatever the toolkit's own state says.
  visible = false;
  h.on_window_mapped();
  EXPECT_EQ(calls(), (Calls{"hide", "hide", "hide"}));

  clear();
  // A handler that did not start hidden never re-hides, whatever visible says.
  auto shown = handler(false);
  visible = true;
  shown.on_round_end();
  shown.on_window_mapped();
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tarvellon
