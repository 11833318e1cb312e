/*
 * Checks the desktop autostart entry: the text written for an executable, the path chosen from the
 * environment, and that writing or removing it fails without a word when no folder can take it.
 * Each test sets its environment through scoped variables, so the old values are put back when it
 * ends.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tarvellon::platform {
namespace {

// A single backslash in the path comes out as four: it is escaped once inside the quotes, then
// doubled again by the value's own escaping.
TEST(AutostartEntry, ExecQuotesThePathAndPassesTray) {
  struct Case {
    std::string exe;
    std::string exec_line;
  } cases[] = {
      {"/usr/bin/tarvellon-puente", "Exec=\"/usr/bin/tarvellon-puente\" --tray\n"},
      {"/opt/mi programa/tarvellon-puente", "Exec=\"/opt/mi programa/tarvellon-puente\" --tray\n"},
      // Quote, dollar and backquote escaped inside the quotes; the backslash escape itself
      // doubled by the value's own escaping; '%' doubled so it is no field code.
      {"/a\"b/$HOME/`x`/50%", "Exec=\"/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`/50%%\" --tray\n"},
      {"/c\\d", "Exec=\"/c\\\\\\\\d\" --tray\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostart_entry_text(c.exe), "[Desktop Entry]\nType=Application\nName=Tarvellon\n" +
                                               c.exec_line + "X-GNOME-Autostart-enabled=true\n")
        << c.exe;
  }
}

TEST(AutostartEntry, PathFollowsXdgConfigHomeThenHome) {
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg"), home("HOME", "/home/u");
  EXPECT_EQ(autostart_entry_path(), "/cfg/autostart/tarvellon.desktop");
  {
    // With XDG_CONFIG_HOME unset, the entry falls back to HOME's .config folder; unsetting HOME as
    // well leaves no path at all.
    test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostart_entry_path(), "/home/u/.config/autostart/tarvellon.desktop");
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(autostart_entry_path(), std::nullopt);
    write_autostart_entry("/x");  // nowhere to write: silent
    remove_autostart_entry();
  }
}

TEST(AutostartEntry, UnwritableFolderIsSilent) {
  test::TempDir tmp;
  std::ofstream(tmp.file("archivo")) << "x";
  // A regular file stands where the config folder should be, so nothing can be made under it, and
  // the file must be left as it was.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.file("archivo"));
  write_autostart_entry("/x");
  remove_autostart_entry();
  EXPECT_EQ(test::read_file(tmp.file("archivo")), "x");
}

}  // namespace
}  // namespace tarvellon::platform
