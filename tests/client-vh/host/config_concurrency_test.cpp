// Settings changed from many threads at once, as parallel page requests do: no change is lost and
// no reader ever sees a partial file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/config.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

TEST(ConfigConcurrency, ParallelUpdatesKeepEveryChangeAndReadersSeeWholeFiles) {
  test::TempDir data;
  test::ScopedEnv env("LOCALAPPDATA", data.path());
  UserConfig start;
  start.language = "fr";
  start.accent = "112233";
  start.encryption = false;
  start.servers = {"192.0.2.1:7575", "192.0.2.2:7575"};
  start.server = "192.0.2.1:7575";
  ASSERT_TRUE(save_config(start).ok());
  const std::string path = data.file("Tarvellon/config.ini");

  constexpr int kWriters = 16;  // below the bound on known servers, so none may drop out
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, defaults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Every save in this test ends with the encryption=0 line, so any read missing that ending
        // saw a partly written file.
        if (!text.ends_with("encryption=0\n")) ++torn;
        // load_config returns defaults for a file that does not load, so a language other than fr
        // means a reader got an unloadable file.
        if (load_config().language != "fr") ++defaults;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Each writer adds a distinct server through update_config, which puts any server not yet
    // listed at the front of the known list.
    writers.emplace_back([i] {
      (void)update_config([i](UserConfig& c) {
        return apply_setting(c, "server", "10.0.0." + std::to_string(i) + ":7575");
      });
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  const UserConfig end = load_config();
  for (int i = 0; i < kWriters; ++i) {
    const std::string s = "10.0.0." + std::to_string(i) + ":7575";
    EXPECT_NE(std::find(end.servers.begin(), end.servers.end(), s), end.servers.end()) << s;
  }
  // 16 new servers plus the 2 from the start make 18; a lost update would leave fewer entries.
  EXPECT_EQ(end.servers.size(), static_cast<std::size_t>(kWriters) + 2);
  EXPECT_EQ(end.language, "fr");
  EXPECT_EQ(end.accent, "112233");
  EXPECT_FALSE(end.encryption);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(defaults.load(), 0);
  // No .bak means no save ever found the existing file unloadable.
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
}

}  // namespace
}  // namespace tarvellon
