#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace tarvellon::platform {
namespace {

using namespace std::chrono_literals;

// Waits for `path` to hold a complete report (the child writes "end" last).
std::string wait_for_report(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string text = test::read_file(path);
    if (text.ends_with("end\n")) return text;
    std::this_thread::sleep_for(10ms);
  }
  return test::read_file(path);
}

TEST(SpawnDetached, RunsInItsOwnSessionWithItsArgumentsAndQuietStreams) {
  test::TempDir dir;
  const std::string report = dir.file("report");
  // The child reports its arguments, whether it leads its own session, and where its standard
  // input and error streams point (its output goes to the report).
  const std::string script =
      "{ printf '%s|' \"$@\"; echo; "
      "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo leader; "
      "readlink /proc/$$/fd/0 /proc/$$/fd/2; echo end; } > \"$0\"";
  ASSERT_TRUE(
      spawn_detached("/bin/sh", {"-c", script, report, "dos palabras", "", "/VERYSILENT"}).ok());
  EXPECT_EQ(wait_for_report(report),
            "dos palabras||/VERYSILENT|\nleader\n/dev/null\n/dev/null\nend\n");
}

TEST(SpawnDetached, SearchesPathForABareNameAndReportsWhatCannotStart) {
  test::TempDir dir;
  const std::string report = dir.file("report");
  ASSERT_TRUE(spawn_detached("sh", {"-c", "echo end > \"$0\"", report}).ok());
  EXPECT_EQ(wait_for_report(report), "end\n");

  const Status missing = spawn_detached(dir.file("no-such-program"), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace tarvellon::platform
