/*
 * Checks that linked_executable_path reads a process's /proc exe link back to the path the process
 * was started from, whether that file is kept, renamed over or removed, and that a link that does
 * not exist gives no path.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon::platform {
namespace {

namespace fs = std::filesystem;

// What is done to the copied executable after the child starts.
enum class Afterwards { kept, replaced, removed };

TEST(ExecutablePath, NamesTheFileTheProcessWasStartedByEvenAfterItWasReplaced) {
  struct Case {
    const char* name;
    Afterwards afterwards;
  } cases[] = {
      {"programa", Afterwards::kept},
      // An upgrade renames a new file over the running one.
      {"programa", Afterwards::replaced},
      {"programa", Afterwards::removed},
      // A name that really ends so is kept, and only the kernel's mark is taken off.
      {"programa (deleted)", Afterwards::kept},
      {"programa (deleted)", Afterwards::replaced},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string exe = dir.file(c.name);
    fs::copy_file("/bin/sleep", exe);
    // The argument keeps sleep running through the checks; it is killed and reaped at the end of
    // each case.
    auto child = spawn_captured(exe, {"30"});
    ASSERT_TRUE(child.ok()) << child.error().text();
    if (c.afterwards == Afterwards::replaced) {
      fs::copy_file("/bin/sleep", exe + ".nuevo");
      // After the rename the child still runs the old file, which no name now points to.
      fs::rename(exe + ".nuevo", exe);
    } else if (c.afterwards == Afterwards::removed) {
      fs::remove(exe);
    }
    EXPECT_EQ(linked_executable_path("/proc/" + std::to_string(child->pid) + "/exe"), exe)
        << c.name << " " << static_cast<int>(c.afterwards);
    ::kill(child->pid, SIGKILL);
    ASSERT_TRUE(wait_child(child->pid).ok());
  }
  EXPECT_EQ(linked_executable_path("/proc/self/nada"), std::nullopt);
}

}  // namespace
}  // namespace tarvellon::platform
