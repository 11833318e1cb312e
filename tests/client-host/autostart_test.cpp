/*
 * Tests set_start_with_windows, which writes or removes a desktop entry in the autostart folder
 * under the XDG configuration location. Each test points XDG_CONFIG_HOME or HOME at a temporary
 * folder through ScopedEnv, so the entry lands there. The tests cover adding and removing twice,
 * fully replacing a larger old entry, and never writing through a link or leftover at the ".tmp"
 * name.
 */
#include "main/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable folder sets ec and counts as 0.
std::size_t files_in(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(StartWithWindows, WritesThenRemovesTheEntry) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
  const std::string dir = config.path() + "/autostart";
  const std::string entry = dir + "/tarvellon.desktop";
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  // The expected Exec line quotes the path plainly, which matches only when the path holds none of
  // these characters.
  ASSERT_EQ(exe->find_first_of("\"\\$`%\n"), std::string::npos);  // plain quoting below
  const std::string want = "[Desktop Entry]\nType=Application\nName=Tarvellon\nExec=\"" + *exe +
                           "\" --tray\nX-GNOME-Autostart-enabled=true\n";

  set_start_with_windows(true);
  EXPECT_EQ(test::read_file(entry), want);
  set_start_with_windows(true);  // registering twice leaves one entry
  EXPECT_EQ(test::read_file(entry), want);
  EXPECT_EQ(files_in(dir), 1u);

  set_start_with_windows(false);
  EXPECT_FALSE(fs::exists(entry));
  set_start_with_windows(false);  // nothing to remove: silent
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(files_in(dir), 0u);
}

TEST(StartWithWindows, ReplacesAStaleEntryWhole) {
  test::TempDir home;
  // With XDG_CONFIG_HOME unset, the entry is expected under HOME's .config folder.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt), h("HOME", home.path());
  const std::string entry = home.path() + "/.config/autostart/tarvellon.desktop";
  fs::create_directories(home.path() + "/.config/autostart");
  { std::ofstream(entry) << std::string(5000, '#'); }
  set_start_with_windows(true);
  std::string text = test::read_file(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_EQ(text.find('#'), std::string::npos);
}

// Whatever sits at the temporary name (a link planted there, an old leftover) is replaced by a
// file of its own: a link's target is never written through.
TEST(StartWithWindows, NeverWritesThroughWhatSitsAtTheTemporaryName) {
  test::TempDir config;
  test::TempDir elsewhere;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
  const std::string dir = config.path() + "/autostart";
  const std::string entry = dir + "/tarvellon.desktop";
  const std::string temp = entry + ".tmp";
  const std::string target = elsewhere.path() + "/bashrc";
  fs::create_directories(dir);
  { std::ofstream(target) << "original\n"; }

  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(target, temp); }},
      {"link to nowhere", [&] { fs::create_symlink(elsewhere.path() + "/nuevo", temp); }},
      {"leftover file", [&] { std::ofstream(temp) << std::string(9000, '#'); }},
  };
  for (const auto& c : cases) {
    // Each case starts without an entry, so every check sees what this round wrote.
    fs::remove(entry);
    c.plant();
    set_start_with_windows(true);
    EXPECT_EQ(test::read_file(target), "original\n") << c.what;
    EXPECT_FALSE(fs::exists(elsewhere.path() + "/nuevo")) << c.what;
    EXPECT_FALSE(fs::is_symlink(entry)) << c.what;
    EXPECT_TRUE(test::read_file(entry).starts_with("[Desktop Entry]\n")) << c.what;
    EXPECT_EQ(test::read_file(entry).find('#'), std::string::npos) << c.what;
    // symlink_status also catches a dangling link left at the temporary name, which exists() on
    // the followed status would miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.what;
  }
}

}  // namespace
}  // namespace tarvellon
