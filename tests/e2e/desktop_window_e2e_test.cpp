// The real program on a test desktop of its own (Xvfb 1920x1080, a session bus, openbox): its
// window, the page running in the web view, hiding and showing, closing and a second start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_stack.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHidden = "interfaz: escondida: telemetría en pausa, enlace a plena velocidad";
const std::string kShown = "interfaz: a la vista: se reanuda la telemetría";

// The web engine's page processes below `root` (a sandbox wrapper may sit in between).
std::vector<pid_t> page_processes(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::string stat = test::read_file(entry.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    names[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, pid);
  }
  std::vector<pid_t> found, todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    // The kernel keeps 15 characters of the name.
    if (names[pid] == "WebKitWebProces") found.push_back(pid);
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) todo.push_back(it->second);
  }
  return found;
}

class DesktopWindowE2E : public ::testing::Test {
 protected:
  DesktopWindowE2E() : ui_port_(free_port()), usbip_port_(free_port()) {
    fs::create_directories(data_.path() + "/Tarvellon");
  }

  void write_config(const std::string& text) {
    std::ofstream(data_.path() + "/Tarvellon/config.ini") << text;
  }

  std::vector<std::string> env() const {
    std::vector<std::string> vars = desktop_.environment();
    vars.push_back("LOCALAPPDATA=" + data_.path());
    vars.push_back("XDG_CONFIG_HOME=" + config_.path());
    vars.push_back("TARVELLON_UI_PORT=" + std::to_string(ui_port_));
    vars.push_back("TARVELLON_USBIP_PORT=" + std::to_string(usbip_port_));
    return vars;
  }

  // The program pointed at a closed local port, its output in `name` under the data folder.
  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& name = "out") {
    args.insert(args.begin(), kProgram);
    args.push_back("127.0.0.1:9");
    const std::string out = data_.file(name);
    return std::make_unique<Child>(args, env(), ChildOutput{out, out});
  }

  std::string log() const {
    return test::read_file(data_.path() + "/Tarvellon/tarvellon-puente.log");
  }
  std::size_t log_count(const std::string& line) const { return count_of(log(), line); }
  // Whether `program` still runs and what it wrote (its log lines and errors), for a failure's
  // message: a start that never gets as far as the log says why only there.
  std::string seen(Child& program, const std::string& name = "out") const {
    const auto code = program.wait_exit(0ms);
    return (code ? "the program ended with " + std::to_string(*code) : "the program still runs") +
           "; its output:\n" + test::read_file(data_.file(name));
  }

  std::string x(const std::string& command) const { return desktop_.run(command); }
  std::vector<std::string> windows(bool viewable) const {
    return desktop_.windows_titled("Tarvellon", viewable);
  }
  test::WindowInfo info(const std::string& id) const { return desktop_.window_info(id); }
  std::optional<std::string> wait_shown(std::chrono::milliseconds limit = 30s) const {
    return desktop_.wait_for_window("Tarvellon", limit);
  }
  // The window manager's close, as a taskbar or a title bar button asks for it.
  void close_through_window_manager(const std::string& id) const {
    x("/usr/bin/python3 -c \""
      "from Xlib import display, X\n"
      "from Xlib.protocol import event\n"
      "d = display.Display(); root = d.screen().root\n"
      "w = d.create_resource_object('window', " +
      id +
      ")\n"
      "e = event.ClientMessage(window=w, client_type=d.intern_atom('_NET_CLOSE_WINDOW'), "
      "data=(32, [0, 2, 0, 0, 0]))\n"
      "root.send_event(e, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)\n"
      "d.sync()\"");
  }
  std::string diag() const { return ui_get(ui_port_, "/__diag"); }
  // How often a page in the web view reported its start.
  int page_starts() const {
    std::smatch m;
    const std::string d = diag();
    return std::regex_search(d, m, std::regex("init=([0-9]+)")) ? std::stoi(m[1]) : -1;
  }
  // The page in the web view reported its start and holds the event stream open.
  bool page_runs() const {
    const std::string d = diag();
    return std::regex_search(d, std::regex("init=[1-9]")) &&
           std::regex_search(d, std::regex("clientes_stream=[1-9]"));
  }

  test::DesktopSession desktop_{{.window_manager = true}};
  test::TempDir data_, config_;
  std::uint16_t ui_port_, usbip_port_;
};

TEST_F(DesktopWindowE2E, ShownStartMapsTheSizedWindowAndRunsThePage) {
  auto program = start({});
  const auto id = wait_shown();
  ASSERT_TRUE(id) << seen(*program);
  const test::WindowInfo w = info(*id);
  EXPECT_EQ(w.width, 1604);
  EXPECT_EQ(w.height, 826);
  EXPECT_TRUE(wait_until([&] { return page_runs(); }, 30s, 100ms)) << diag();
  EXPECT_EQ(log_count(kShown), 1u);
  EXPECT_EQ(log_count(kHidden), 0u);
  EXPECT_EQ(program->stop().code, 0);
}

TEST_F(DesktopWindowE2E, HiddenStartStaysHiddenUntilActivated) {
  auto program = start({"--tray"});
  ASSERT_TRUE(wait_until([&] { return log_count(kHidden) == 1; }, 30s)) << seen(*program);
  // The page runs in the hidden window too.
  EXPECT_TRUE(wait_until([&] { return page_runs(); }, 30s, 100ms)) << diag();
  const auto ids = windows(false);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_FALSE(info(ids.front()).viewable);
  EXPECT_TRUE(windows(true).empty());

  // Mapped by someone else while it should stay hidden: hidden again, logged again.
  x("xdotool windowmap " + ids.front());
  EXPECT_TRUE(wait_until([&] { return log_count(kHidden) == 2; }, 5s)) << log();
  EXPECT_TRUE(wait_until([&] { return !info(ids.front()).viewable; }, 5s));
  EXPECT_EQ(log_count(kShown), 0u);

  // What the tray's "show" item and a second start post.
  ui_get(ui_port_, "/__activate");
  EXPECT_TRUE(wait_shown(10s));
  EXPECT_EQ(log_count(kShown), 1u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_count(kHidden), 2u);  // no longer kept hidden
  EXPECT_FALSE(windows(true).empty());
}

TEST_F(DesktopWindowE2E, CloseWithCloseToTrayHidesAndASecondStartBringsItBack) {
  auto program = start({});
  const auto id = wait_shown();
  ASSERT_TRUE(id) << seen(*program);
  close_through_window_manager(*id);
  EXPECT_TRUE(wait_until([&] { return windows(true).empty(); }, 10s));
  EXPECT_EQ(log_count(kHidden), 1u);
  EXPECT_EQ(program->wait_exit(1s), std::nullopt);  // still running

  auto second = start({}, "second");
  EXPECT_EQ(second->wait_exit(15s), 0);
  EXPECT_TRUE(wait_shown(10s));
  EXPECT_EQ(log_count(kShown), 2u);
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt);
}

TEST_F(DesktopWindowE2E, CloseWithoutCloseToTrayEndsTheProcessWithZero) {
  write_config("close_to_tray=0\n");
  auto program = start({});
  const auto id = wait_shown();
  ASSERT_TRUE(id) << seen(*program);
  close_through_window_manager(*id);
  EXPECT_EQ(program->wait_exit(10s), 0);
  EXPECT_EQ(log_count(kHidden), 0u);
}

TEST_F(DesktopWindowE2E, AnEndedPageProcessIsReplacedThreeTimesAMinuteThenLeftEnded) {
  const std::string ended = "vista web: el proceso de la página terminó (se cayó)";
  const std::string gave_up =
      "vista web: el proceso de la página terminó 4 veces en un minuto; la página no se vuelve a "
      "cargar";
  auto program = start({});
  ASSERT_TRUE(wait_shown()) << seen(*program);
  ASSERT_TRUE(wait_until([&] { return page_runs(); }, 30s, 100ms)) << diag();
  // As the kernel's out-of-memory killer ends it.
  const auto kill_page = [&] {
    const std::vector<pid_t> pages = page_processes(program->pid());
    ASSERT_FALSE(pages.empty());
    for (const pid_t page : pages) ::kill(page, SIGKILL);
  };
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const int starts = page_starts();
    kill_page();
    EXPECT_TRUE(wait_until([&] { return log_count(ended) == round; }, 10s)) << log();
    // The page comes back: a new process loads it and it reports its start again.
    EXPECT_TRUE(wait_until([&] { return page_starts() > starts; }, 30s, 100ms)) << diag();
  }

  const int starts = page_starts();
  kill_page();
  EXPECT_TRUE(wait_until([&] { return log_count(gave_up) == 1; }, 10s)) << log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(log_count(ended), 4u);
  EXPECT_EQ(log_count(gave_up), 1u);
  EXPECT_EQ(page_starts(), starts);
  EXPECT_TRUE(page_processes(program->pid()).empty());
  EXPECT_EQ(program->wait_exit(0ms), std::nullopt);  // still running
}

TEST_F(DesktopWindowE2E, StartFailuresNameTheirStepAndExit101) {
  struct Case {
    std::vector<std::string> vars;
    std::string line;
  } cases[] = {
      // No display at all: the window cannot be made.
      {{"DISPLAY=", "WAYLAND_DISPLAY="}, "PÁNICO en el hilo main: ventana: "},
      // A display but no session bus: the tray cannot be made.
      {{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + data_.file("no-bus")},
       "PÁNICO en el hilo main: icono de bandeja: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(data_.path() + "/Tarvellon/tarvellon-puente.log");
    std::vector<std::string> vars = c.vars;
    for (const std::string& v : env()) {
      const std::string name = v.substr(0, v.find('=') + 1);
      bool given = false;
      for (const std::string& g : c.vars) given = given || g.starts_with(name);
      if (!given) vars.push_back(v);
    }
    const Finished run = run_to_end({kProgram, "127.0.0.1:9"}, vars, 30s);
    EXPECT_EQ(run.exit_code, 101) << run.err;
    EXPECT_EQ(log_count(c.line), 1u) << log();
  }
}

}  // namespace
}  // namespace tarvellon
