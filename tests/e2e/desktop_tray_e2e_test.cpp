// The real program's tray as a tray host sees it: the test owns the StatusNotifierWatcher on the
// bus of a test desktop (Xvfb, session bus, openbox), reads the exported menu, clicks its items
// through the bus and checks their effects on the settings, the autostart entry and the window.
// One case drives the page in the real web view with the pointer and watches the menu follow.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_stack.hpp"
#include "host/config.hpp"
#include "platform/autostart.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHidden = "interfaz: escondida: telemetría en pausa, enlace a plena velocidad";
const std::string kShown = "interfaz: a la vista: se reanuda la telemetría";
const std::string kNoTray =
    "icono de bandeja: no hay bandeja en este escritorio; la ventana se recupera abriendo el "
    "programa de nuevo";
const std::string kTrayAppeared =
    "icono de bandeja: apareció una bandeja; el icono se muestra en ella";

using Labels = std::array<std::string, 5>;  // show, settings, logs, autostart, quit
const Labels kSpanish = {"Mostrar Tarvellon", "Ajustes\u2026", "Abrir carpeta de registros",
                         "Iniciar con Windows", "Salir"};
const Labels kEnglish = {"Show Tarvellon", "Settings\u2026", "Open logs folder",
                         "Start with Windows", "Quit"};

constexpr std::size_t kAutostart = 3;  // menu positions
constexpr std::size_t kSeparator = 4;
constexpr std::size_t kQuit = 5;

// Where a control's centre lies in the page's own 1500 x 800 layout, which the page scales
// uniformly into the window and centres (its scale()). Measured in WebKitGTK.
struct PagePoint {
  double x;
  double y;
};
constexpr PagePoint kNavAjustes{1276.5, 27.5};       // the "Ajustes" tab
constexpr PagePoint kLanguageButton{1422.0, 224.5};  // opens the language sheet
constexpr PagePoint kLanguageSpanish{750.0, 401.5};  // the sheet's "Español"
constexpr PagePoint kLanguageEnglish{750.0, 473.5};  // the sheet's "English"

// One start of the program on the test desktop: its own data and config folders and ports, pointed
// at a closed local port.
struct Program {
  test::TempDir data;
  test::TempDir config;
  std::uint16_t ui_port = free_port();
  std::uint16_t usbip_port = free_port();
  std::unique_ptr<Child> child;

  std::string config_file() const { return data.path() + "/Tarvellon/config.ini"; }
  std::string entry_file() const { return config.path() + "/autostart/tarvellon.desktop"; }
  std::string log() const {
    return test::read_file(data.path() + "/Tarvellon/tarvellon-puente.log");
  }
  std::size_t log_count(const std::string& line) const { return count_of(log(), line); }
  std::string output() const { return test::read_file(data.file("out")); }
};

class DesktopTrayE2E : public ::testing::Test {
 protected:
  // `config_text` is config.ini's whole text; nullopt leaves the file absent.
  std::unique_ptr<Program> start(const std::optional<std::string>& config_text,
                                 std::vector<std::string> args = {}) {
    auto p = std::make_unique<Program>();
    fs::create_directories(p->data.path() + "/Tarvellon");
    if (config_text) std::ofstream(p->config_file(), std::ios::binary) << *config_text;
    std::vector<std::string> env = desktop_.environment();
    // The page takes its first language from the web engine's locale: the C locale gives English
    // whatever the machine running the tests uses.
    env.insert(env.end(), {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "LANGUAGE="});
    env.push_back("LOCALAPPDATA=" + p->data.path());
    env.push_back("XDG_CONFIG_HOME=" + p->config.path());
    env.push_back("TARVELLON_UI_PORT=" + std::to_string(p->ui_port));
    env.push_back("TARVELLON_USBIP_PORT=" + std::to_string(p->usbip_port));
    args.insert(args.begin(), kProgram);
    args.push_back("127.0.0.1:9");
    const std::string out = p->data.file("out");
    p->child = std::make_unique<Child>(args, env, ChildOutput{out, out});
    return p;
  }

  // The menu of the program that registered last, once `ready` holds for it; nullopt when it
  // does not within the limit. Pumping here also serves the host's own bus connection.
  std::optional<std::vector<test::MenuEntry>> menu_when(
      const std::function<bool(const std::vector<test::MenuEntry>&)>& ready,
      std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto menu = tray_->read_menu(); menu && ready(*menu)) return *menu;
      test::pump_for(100ms);
    }
    return std::nullopt;
  }

  // Waits for registration number `count` (one per program started on this host).
  bool registered(int count) { return tray_->wait_for_registrations(count, 30s); }

  std::string x(const std::string& command) const { return desktop_.run(command); }
  std::vector<std::string> windows(bool viewable) const {
    return desktop_.windows_titled("Tarvellon", viewable);
  }
  std::optional<std::string> wait_shown(std::chrono::milliseconds limit = 30s) const {
    return desktop_.wait_for_window("Tarvellon", limit);
  }
  // A left click with the pointer on the page's point `at`, in the window `id`.
  void click_page(const std::string& id, PagePoint at) const {
    const test::WindowInfo w = desktop_.window_info(id);
    const double scale = std::min(w.width / 1500.0, w.height / 800.0);
    const long px = std::lround((w.width - 1500 * scale) / 2 + at.x * scale);
    const long py = std::lround((w.height - 800 * scale) / 2 + at.y * scale);
    x("xdotool mousemove --window " + id + " " + std::to_string(px) + " " + std::to_string(py) +
      " click 1");
  }

  static bool page_runs(const Program& p) {
    const std::string d = ui_get(p.ui_port, "/__diag");
    return std::regex_search(d, std::regex("init=[1-9]")) &&
           std::regex_search(d, std::regex("clientes_stream=[1-9]"));
  }

  test::DesktopSession desktop_{{.window_manager = true}};
  // The desktop's tray host; a test that wants a desktop without one resets it.
  std::optional<test::TrayHost> tray_{std::in_place, desktop_.bus_address()};
};

bool labelled(const std::vector<test::MenuEntry>& menu, const Labels& labels) {
  if (menu.size() != 6) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (menu[i].label != labels[i]) return false;
  }
  return menu[kQuit].label == labels[4];
}

TEST_F(DesktopTrayE2E, MenuFollowsTheSettingsLanguageAndStartWithWindows) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    const Labels& labels;
    bool checked;
  };
  const Case cases[] = {
      {"no config.ini", std::nullopt, kSpanish, false},
      {"es, checked", "language=es\nstart_with_windows=1\n", kSpanish, true},
      {"en", "language=en\nstart_with_windows=0\n", kEnglish, false},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = start(c.config);
    ASSERT_TRUE(registered(++count)) << program->output();
    // Read before the page has started: once it runs, its own start message relabels the menu
    // for the page's language (about two seconds later here, even on a loaded machine).
    const auto menu = menu_when([](const auto& m) { return m.size() == 6; });
    ASSERT_TRUE(menu);
    for (std::size_t i = 0; i < menu->size(); ++i) {
      const test::MenuEntry& e = (*menu)[i];
      SCOPED_TRACE(i);
      EXPECT_TRUE(e.enabled);
      EXPECT_TRUE(e.visible);
      if (i == kSeparator) {
        EXPECT_EQ(e.type, "separator");
        continue;
      }
      EXPECT_EQ(e.type, "standard");
      EXPECT_EQ(e.label, c.labels[i < kSeparator ? i : 4]);
      EXPECT_EQ(e.toggle_type, i == kAutostart ? "checkmark" : "");
    }
    EXPECT_EQ((*menu)[kAutostart].toggle_state, c.checked ? 1 : 0);
    const auto item = tray_->read_item();
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->tooltip_title, "Tarvellon");
    EXPECT_EQ(program->child->stop().code, 0);
  }
}

TEST_F(DesktopTrayE2E, AutostartOnceFlipsEverythingAndTwiceLeavesItAsItWas) {
  const std::string exe = fs::canonical(kProgram).string();
  int count = 0;
  for (const bool initially : {false, true}) {
    SCOPED_TRACE(initially ? "initially on" : "initially off");
    // In the form the program writes, the command line's server already first among the known.
    UserConfig config;
    config.server = "127.0.0.1:9";
    prepend_server(config, config.server);
    config.language = "en";
    config.close_to_tray = false;
    config.accent = "57D7E2";
    config.start_with_windows = initially;
    auto program = start(config_file_text(config));
    ASSERT_TRUE(registered(++count)) << program->output();
    const auto menu = menu_when([](const auto& m) { return m.size() == 6; });
    ASSERT_TRUE(menu);
    ASSERT_EQ((*menu)[kAutostart].toggle_state, initially ? 1 : 0);
    const std::int32_t id = (*menu)[kAutostart].id;
    const std::string config_before = test::read_file(program->config_file());
    const bool entry_before = fs::exists(program->entry_file());
    const std::string entry_text_before = test::read_file(program->entry_file());
    // Every start writes or removes the entry to match the setting.
    EXPECT_EQ(entry_before, initially);

    ASSERT_TRUE(tray_->click(id));
    ASSERT_TRUE(menu_when([&](const auto& m) {
      return m.size() == 6 && m[kAutostart].toggle_state == (initially ? 0 : 1);
    })) << "the check mark did not flip";
    UserConfig flipped = config;
    flipped.start_with_windows = !initially;
    EXPECT_EQ(test::read_file(program->config_file()), config_file_text(flipped));
    EXPECT_EQ(fs::exists(program->entry_file()), !initially);
    if (!initially) {
      EXPECT_EQ(test::read_file(program->entry_file()), platform::autostart_entry_text(exe));
    }

    ASSERT_TRUE(tray_->click(id));
    ASSERT_TRUE(menu_when([&](const auto& m) {
      return m.size() == 6 && m[kAutostart].toggle_state == (initially ? 1 : 0);
    })) << "the check mark did not flip back";
    EXPECT_EQ(test::read_file(program->config_file()), config_before);
    EXPECT_EQ(fs::exists(program->entry_file()), entry_before);
    EXPECT_EQ(test::read_file(program->entry_file()), entry_text_before);
    // The labels and the rest of the menu stay as they were.
    const auto after = menu_when([](const auto& m) { return m.size() == 6; });
    ASSERT_TRUE(after);
    EXPECT_TRUE(labelled(*after, kEnglish));
    EXPECT_EQ(program->child->wait_exit(0ms), std::nullopt);  // still running
  }
}

// The reply to the menu's call and the process's end race once per process: a fresh start for
// each try.
TEST_F(DesktopTrayE2E, QuitAnswersTheMenuCallThenEndsWithZero) {
  constexpr int kRuns = 8;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto program = start(std::nullopt);
    ASSERT_TRUE(registered(run)) << program->output();
    const auto menu = menu_when([](const auto& m) { return m.size() == 6; });
    ASSERT_TRUE(menu);
    const Status clicked = tray_->click((*menu)[kQuit].id);
    EXPECT_TRUE(clicked) << (clicked ? "" : clicked.error().text());
    EXPECT_EQ(program->child->wait_exit(30s), 0) << program->log();
  }
}

TEST_F(DesktopTrayE2E, ActivateShowsAWindowThatStartedHidden) {
  auto program = start(std::nullopt, {"--tray"});
  ASSERT_TRUE(registered(1)) << program->output();
  ASSERT_TRUE(wait_until([&] { return program->log_count(kHidden) >= 1; }, 30s)) << program->log();
  EXPECT_TRUE(windows(true).empty());

  ASSERT_TRUE(tray_->activate());
  EXPECT_TRUE(wait_shown()) << program->log();
  EXPECT_TRUE(wait_until([&] { return program->log_count(kShown) == 1; }, 10s)) << program->log();
  EXPECT_EQ(program->child->wait_exit(0ms), std::nullopt);
  EXPECT_EQ(program->log_count(kNoTray), 0u);
}

TEST_F(DesktopTrayE2E, WithoutATrayHostTheLogSaysSoOnceAndAgainWhenOneAppears) {
  tray_.reset();
  auto program = start(std::nullopt, {"--tray"});
  ASSERT_TRUE(wait_until([&] { return program->log_count(kNoTray) >= 1; }, 30s)) << program->log();
  // The page starting and the window kept hidden meanwhile do not repeat it.
  ASSERT_TRUE(wait_until([&] { return page_runs(*program); }, 30s, 100ms))
      << ui_get(program->ui_port, "/__diag");
  EXPECT_EQ(program->log_count(kNoTray), 1u);
  EXPECT_EQ(program->log_count(kTrayAppeared), 0u);

  // A tray host that comes later gets the icon, and the log says so.
  tray_.emplace(desktop_.bus_address());
  ASSERT_TRUE(registered(1)) << program->log();
  EXPECT_TRUE(wait_until([&] { return program->log_count(kTrayAppeared) == 1; }, 10s))
      << program->log();

  // The host going and coming back (a panel restarting) registers the icon again, silently.
  tray_.reset();
  std::this_thread::sleep_for(1s);
  tray_.emplace(desktop_.bus_address());
  ASSERT_TRUE(registered(1)) << program->log();
  EXPECT_EQ(program->log_count(kNoTray), 1u);
  EXPECT_EQ(program->log_count(kTrayAppeared), 1u);
  EXPECT_EQ(program->child->wait_exit(0ms), std::nullopt);
}

TEST_F(DesktopTrayE2E, LanguageChosenInThePageRelabelsTheMenu) {
  auto program = start("language=es\n");
  ASSERT_TRUE(registered(1)) << program->output();
  const auto id = wait_shown();
  ASSERT_TRUE(id) << program->log();
  const auto stored = [&](const std::string& code) {
    return wait_until(
        [&] {
          const std::string text = test::read_file(program->config_file());
          return text.find("\nlanguage=" + code + "\n") != std::string::npos;
        },
        10s);
  };
  // Once started, the page sends its own language (English here) to the menu and the settings.
  ASSERT_TRUE(menu_when([](const auto& m) { return labelled(m, kEnglish); }, 60s))
      << ui_get(program->ui_port, "/__diag");
  ASSERT_TRUE(stored("en"));
  ASSERT_TRUE(wait_until([&] { return page_runs(*program); }, 30s, 100ms));

  // Settings, the language button, "Español": the menu follows the click.
  click_page(*id, kNavAjustes);
  click_page(*id, kLanguageButton);
  click_page(*id, kLanguageSpanish);
  EXPECT_TRUE(menu_when([](const auto& m) { return labelled(m, kSpanish); }))
      << "the menu did not turn Spanish";
  EXPECT_TRUE(stored("es"));

  // And back: the page sends "lang:en" only on this click.
  click_page(*id, kLanguageButton);
  click_page(*id, kLanguageEnglish);
  EXPECT_TRUE(menu_when([](const auto& m) { return labelled(m, kEnglish); }))
      << "the menu did not turn English";
  EXPECT_TRUE(stored("en"));
}

}  // namespace
}  // namespace tarvellon
