/*
 * Checks the user configuration module: reading config.ini line by line over defaults, the exact
 * text a save writes, replacing the file by way of config.ini.tmp, keeping as .bak a file that did
 * not load, failure reporting and logging, the bounded most-recent-first server list, and the
 * setting, boolean and JSON helpers. The ConfigFile fixture points LOCALAPPDATA at a fresh
 * temporary folder for each test, so load_config and save_config use dir()/config.ini inside it.
 * The remaining tests either work on UserConfig values in memory or set the environment
 * themselves. Table-driven cases rewrite the file for each row and compare the result against a
 * config built by with().
 */
#include "host/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "host/log.hpp"
#include "support/no_descriptors.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

// A default UserConfig has this as its server and as its only known server, as the JSON test
// shows.
const std::string kDefault(DEFAULT_SERVER);

// A data folder of its own for each test, with helpers for config.ini.
class ConfigFile : public ::testing::Test {
 protected:
  std::string dir() const { return data_.path() + "/Tarvellon"; }
  std::string path() const { return dir() + "/config.ini"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(dir());
    // Binary mode writes CRLF and stray bytes exactly as given.
    std::ofstream(path(), std::ios::binary) << text;
  }

  test::TempDir data_;
  // env_ is declared after data_ so that the folder already exists when env_ is initialised from
  // data_.path().
  test::ScopedEnv env_{"LOCALAPPDATA", data_.path()};
};

// The change is applied to a default config, so each expected value lists only how it differs from
// the defaults.
UserConfig with(const std::function<void(UserConfig&)>& change) {
  UserConfig c;
  change(c);
  return c;
}

TEST_F(ConfigFile, LoadsLinesOverDefaults) {
  struct Case {
    const char* name;
    std::string file;
    UserConfig want;
  } cases[] = {
      {"empty file", "", UserConfig{}},
      {"empty server keeps default, # inside a value is kept", "server=\nlanguage=en#gb\n",
       with([](UserConfig& c) { c.language = "en#gb"; })},
      {"server with empty servers list", "server=192.0.2.1:7575\nservers=\n",
       with([](UserConfig& c) {
         // An empty servers line gives an empty list, and only the current server is then added,
         // so the default server is not listed.
         c.server = "192.0.2.1:7575";
         c.servers = {"192.0.2.1:7575"};
       })},
      {"servers trimmed, empties dropped, duplicates kept, server put in front",
       "servers= a | |b|a \n", with([](UserConfig& c) {
         // There is no server line, so the default server is the one put in front.
         c.servers = {kDefault, "a", "b", "a"};
       })},
      {"server already listed stays where it is", "server=b\nservers=a|b\n",
       with([](UserConfig& c) {
         c.server = "b";
         c.servers = {"a", "b"};
       })},
      {"accent loses its leading number signs", "accent=##12ab34\n",
       with([](UserConfig& c) { c.accent = "12ab34"; })},
      {"accent of one number sign is empty", "accent=#\n",
       with([](UserConfig& c) { c.accent = ""; })},
      {"empty accent keeps default", "accent=\n", UserConfig{}},
      {"booleans: empty and True are false, si with accent and blanks is true",
       "close_to_tray=\nauto_attach=True\nstart_hidden= s\xC3\xAD \nencryption=0\n"
       "notifications=off\nstart_with_windows=yes\n",
       with([](UserConfig& c) {
         // "True" counts as false because only exact lowercase words are accepted, as the
         // ParseBool table shows.
         c.close_to_tray = false;
         c.auto_attach = false;
         c.start_hidden = true;
         c.encryption = false;
         c.notifications = false;
         c.start_with_windows = true;
       })},
      {"keys and values trimmed, Unicode blanks included, value keeps further =",
       "\xC2\xA0 language = pt\xE3\x80\x80\n\tserver = h=1:7575 \n", with([](UserConfig& c) {
         c.language = "pt";
         c.server = "h=1:7575";
         // A server that is not listed goes in front of the default list.
         c.servers = {"h=1:7575", kDefault};
       })},
      {"last line wins, unknown keys, comments and lines without = ignored",
       "# language=fr\nlanguage=de\nlanguage=it\nLanguage=fr\nnada\nservers|=x\nlanguage\n",
       with([](UserConfig& c) { c.language = "it"; })},
      {"byte-order mark hides a key on the first line", "\xEF\xBB\xBFlanguage=fr\nserver=s:1\n",
       with([](UserConfig& c) {
         // With the mark attached, the first key is not recognised, so language keeps its default
         // while the second line still applies.
         c.server = "s:1";
         c.servers = {"s:1", kDefault};
       })},
      {"byte-order mark before a comment", "\xEF\xBB\xBF# c\nlanguage=fr\n",
       with([](UserConfig& c) { c.language = "fr"; })},
      {"invalid UTF-8 anywhere gives the defaults", "language=fr\naccent=\xC3\x28\n", UserConfig{}},
  };
  // write replaces the whole file each round, so nothing carries over from one case to the next.
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(load_config(), c.want) << c.name;
  }
}

TEST_F(ConfigFile, CrlfLoadsLikeLf) {
  std::string lf = "server=10.1.2.3:7575\nservers=x|y\nstart_hidden=1\nlanguage=en\n";
  write(lf);
  UserConfig from_lf = load_config();
  std::string crlf;
  // Every LF becomes CRLF; no other bytes change.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write(crlf);
  EXPECT_EQ(load_config(), from_lf);
  // The server is not in x|y, so it is placed in front of them.
  EXPECT_EQ(from_lf.servers, (std::vector<std::string>{"10.1.2.3:7575", "x", "y"}));
}

TEST_F(ConfigFile, MissingFileGivesDefaults) {
  EXPECT_EQ(load_config(), UserConfig{});
}

TEST_F(ConfigFile, SaveWritesElevenExactLines) {
  UserConfig c;
  c.server = "10.0.0.9:7575";
  // The saved line joins the entries with | exactly as they are, so "a|b" appears unchanged inside
  // the servers line.
  c.servers = {"10.0.0.9:7575", "a|b", "h#1"};
  c.start_with_windows = true;
  c.close_to_tray = false;
  c.language = "en";
  // The accent is saved as given, with its number sign, even though loading strips leading number
  // signs.
  c.accent = "#00ff00";
  ASSERT_TRUE(save_config(c).ok());
  EXPECT_EQ(test::read_file(path()),
            "# Tarvellon \xE2\x80\x94 configuraci\xC3\xB3n del usuario\n"
            "server=10.0.0.9:7575\n"
            "servers=10.0.0.9:7575|a|b|h#1\n"
            "start_with_windows=1\n"
            "start_hidden=0\n"
            "close_to_tray=0\n"
            "auto_attach=1\n"
            "notifications=1\n"
            "language=en\n"
            "accent=#00ff00\n"
            "encryption=1\n");

  // Replaces a longer file whole.
  write(std::string(4000, 'x'));
  // Matching the size of config_file_text shows no byte of the 4000-byte file is left over, and an
  // empty list still writes a servers line with no value.
  UserConfig empty_list;
  empty_list.servers.clear();
  ASSERT_TRUE(save_config(empty_list).ok());
  std::string text = test::read_file(path());
  EXPECT_EQ(text.size(), config_file_text(empty_list).size());
  EXPECT_NE(text.find("\nservers=\n"), std::string::npos);
}

TEST_F(ConfigFile, SaveThenLoadRoundTrips) {
  UserConfig c;
  c.server = "srv:7575";
  c.servers = {"srv:7575", "otro:7575"};
  c.start_hidden = true;
  c.auto_attach = false;
  c.notifications = false;
  c.encryption = false;
  c.language = "fr";
  c.accent = "123456";
  ASSERT_TRUE(save_config(c).ok());
  EXPECT_EQ(load_config(), c);
}

TEST_F(ConfigFile, EmptyAccentIsSavedEmptyAndLoadsAsDefault) {
  UserConfig c = load_config();
  // Stripping the number sign leaves an empty accent, which is saved as an empty value; loading an
  // empty value then keeps the default D7E344.
  ASSERT_TRUE(apply_setting(c, "accent", "#"));
  EXPECT_EQ(c.accent, "");
  ASSERT_TRUE(save_config(c).ok());
  EXPECT_NE(test::read_file(path()).find("\naccent=\n"), std::string::npos);
  EXPECT_EQ(load_config().accent, "D7E344");
}

TEST_F(ConfigFile, ForgottenCurrentServerComesBackAtNextLoad) {
  UserConfig c = load_config();
  apply_setting(c, "server", "s2:7575");
  ASSERT_EQ(c.servers, (std::vector<std::string>{"s2:7575", kDefault}));
  // The value is trimmed before matching; the entry leaves the list, but the current server stays,
  // and the next load puts it back in front.
  EXPECT_TRUE(apply_setting(c, "forgetServer", " s2:7575 "));
  EXPECT_EQ(c.servers, std::vector<std::string>{kDefault});
  EXPECT_EQ(c.server, "s2:7575");
  ASSERT_TRUE(save_config(c).ok());
  EXPECT_EQ(load_config().servers, (std::vector<std::string>{"s2:7575", kDefault}));
}

TEST_F(ConfigFile, UnwritableFileReportsError) {
  // A folder with something in it where the temporary file goes (a folder in place of
  // config.ini itself is moved aside, see above).
  std::filesystem::create_directories(path() + ".tmp/x");
  // Save is expected to fail when a non-empty folder sits at config.ini.tmp, and to give an error
  // with some text.
  Status saved = save_config(UserConfig{});
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().text().empty());
}

// Each case leaves something at config.ini that cannot be read as a file. A blocking open of a
// FIFO with no writer would wait forever, so that row also checks that load_config returns.
TEST_F(ConfigFile, AnyReadFailureGivesDefaultsWithoutACrash) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directories(p + "/x"); }},
      {"a FIFO nobody writes to",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a link to itself", [](const std::string& p) { std::filesystem::create_symlink(p, p); }},
      {"a link to a folder",
       [](const std::string& p) { std::filesystem::create_directory_symlink("/", p); }},
  };
  for (const auto& c : cases) {
    // Whatever the previous case left at config.ini is removed first.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.make(path());
    EXPECT_EQ(load_config(), UserConfig{}) << c.name;
  }
}

// What is in the data folder after a save over each kind of file: the one that did not load is
// kept, whole, as config.ini.bak.
TEST_F(ConfigFile, SaveKeepsAFileThatDidNotLoadAsBak) {
  UserConfig mine;
  mine.language = "en";
  const std::string valid = "language=fr\nservers=a|b\n";
  // The trailing 0xFF is invalid UTF-8, which makes the whole file fall back to defaults, as in
  // the load table.
  const std::string stray_byte = "language=fr\nservers=a|b|\xFF\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> bak;  // the file kept; nothing when none is kept
  } cases[] = {
      {"no file", [] {}, std::nullopt},
      {"a file that loads", [&] { write(valid); }, std::nullopt},
      {"one non-UTF-8 byte", [&] { write(stray_byte); }, stray_byte},
      {"an older bak is replaced by the newest",
       [&] {
         write(stray_byte);
         std::ofstream(path() + ".bak") << "vieja";
       },
       stray_byte},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.make();
    ASSERT_TRUE(save_config(mine).ok()) << c.name;
    // In every case, config.ini ends up holding exactly the text for the new config.
    EXPECT_EQ(test::read_file(path()), config_file_text(mine)) << c.name;
    if (c.bak) {
      EXPECT_EQ(test::read_file(path() + ".bak"), *c.bak) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path() + ".bak")) << c.name;
    }
  }

  // A folder in place of the file: moved aside, so saving works again from now on.
  std::filesystem::remove_all(dir());
  // A folder is put where config.ini goes. The save is expected to move it whole to .bak, which
  // .bak/dentro then shows.
  std::filesystem::create_directories(path() + "/dentro");
  ASSERT_TRUE(save_config(mine).ok());
  EXPECT_EQ(load_config(), mine);
  EXPECT_TRUE(std::filesystem::is_directory(path() + ".bak/dentro"));
}

TEST_F(ConfigFile, SaveNeverFollowsOrKeepsATemporaryFile) {
  std::filesystem::create_directories(dir());
  // This target sits outside the config folder; a link at config.ini.tmp points to it, and its
  // content and 0600 mode must survive the save.
  const std::string victim = data_.file("victima");
  std::ofstream(victim) << "no tocar";
  ::chmod(victim.c_str(), 0600);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link planted at config.ini.tmp",
       [&] { std::filesystem::create_symlink(victim, path() + ".tmp"); }},
      {"a stale config.ini.tmp", [&] { std::ofstream(path() + ".tmp") << "resto"; }},
  };
  for (const auto& c : cases) {
    c.plant();
    UserConfig mine;
    mine.accent = c.name;
    ASSERT_TRUE(save_config(mine).ok()) << c.name;
    EXPECT_EQ(load_config(), mine) << c.name;
    // symlink_status looks at the link itself, so a dangling link left behind would still count as
    // existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path() + ".tmp")))
        << c.name;
    EXPECT_EQ(test::read_file(victim), "no tocar") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

TEST_F(ConfigFile, AFailingSaveIsLoggedOnceWithItsReason) {
  // Counts log lines that carry both the save-failure message and the system reason "Is a
  // directory".
  auto failure_lines = [] {
    auto log = recent_log();
    return std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find("configuración: no se pudo guardar config.ini: ") != std::string::npos &&
             line.find("Is a directory") != std::string::npos;
    });
  };
  const auto before = failure_lines();
  // A folder with something in it where the temporary file goes: no save can get through.
  std::filesystem::create_directories(path() + ".tmp/x");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(save_config(UserConfig{}).ok());
  // Three failures in a row add only one log line.
  EXPECT_EQ(failure_lines(), before + 1);
  // Once a save works again, the next failure is news again.
  std::filesystem::remove_all(path() + ".tmp");
  // A successful save resets the logging, so the next failure is logged again.
  EXPECT_TRUE(save_config(UserConfig{}).ok());
  std::filesystem::create_directories(path() + ".tmp/x");
  EXPECT_FALSE(save_config(UserConfig{}).ok());
  EXPECT_EQ(failure_lines(), before + 2);
}

// Out of descriptors the file is never seen, so it is not judged: nothing is saved over it and
// nothing is moved aside.
TEST_F(ConfigFile, NoFreeDescriptorSavesNothingOverTheFile) {
  write("language=fr\naccent=abc123\n");
  ConfigUpdate update;
  Status plain_save;
  {
    // Descriptors are exhausted only inside this block; once it ends, the checks below can read
    // files again.
    test::NoFreeDescriptors none;
    update = update_config([](UserConfig& c) { return apply_setting(c, "notifications", "0"); });
    plain_save = save_config(UserConfig{});
  }
  // The callback accepted the change, so changed is true even though the save failed with the
  // system's descriptor error.
  EXPECT_TRUE(update.changed);
  ASSERT_FALSE(update.saved.ok());
  EXPECT_NE(update.saved.error().text().find("Too many open files"), std::string::npos)
      << update.saved.error().text();
  EXPECT_FALSE(plain_save.ok());
  // The file was never read, so it was neither overwritten nor moved aside to .bak.
  EXPECT_EQ(test::read_file(path()), "language=fr\naccent=abc123\n");
  EXPECT_FALSE(std::filesystem::exists(path() + ".bak"));
}

TEST_F(ConfigFile, KnownServersAreBoundedMostRecentFirst) {
  std::string many = "server=s0\nservers=";
  // 3000 entries, each followed by |, so the trailing empty entry is dropped.
  for (int i = 0; i < 3000; ++i) many += "s" + std::to_string(i) + "|";
  write(many + "\n");
  UserConfig loaded = load_config();
  // s0 is already listed, so it stays first, and the list is cut after entry MAX_KNOWN_SERVERS −
  // 1.
  ASSERT_EQ(loaded.servers.size(), MAX_KNOWN_SERVERS);
  EXPECT_EQ(loaded.servers.front(), "s0");
  EXPECT_EQ(loaded.servers.back(), "s" + std::to_string(MAX_KNOWN_SERVERS - 1));

  // A server that is not listed goes in front and the oldest entry drops out.
  write("server=nuevo\n" + many.substr(many.find('\n') + 1) + "\n");
  loaded = load_config();
  ASSERT_EQ(loaded.servers.size(), MAX_KNOWN_SERVERS);
  EXPECT_EQ(loaded.servers.front(), "nuevo");
  EXPECT_EQ(loaded.servers.back(), "s" + std::to_string(MAX_KNOWN_SERVERS - 2));
  // Setting a server through apply_setting keeps the same bound.
  ASSERT_TRUE(apply_setting(loaded, "server", "otro"));
  EXPECT_EQ(loaded.servers.size(), MAX_KNOWN_SERVERS);
  EXPECT_EQ(loaded.servers[0], "otro");
  EXPECT_EQ(loaded.servers[1], "nuevo");
}

TEST_F(ConfigFile, UpdateConfigLoadsChangesAndSavesOnlyWhenAsked) {
  write("language=fr\n");
  // The callback changes accent but returns false, so nothing is saved: saved is ok, the file is
  // untouched, and the returned config comes from the file.
  ConfigUpdate refused = update_config([](UserConfig& c) {
    c.accent = "000000";
    return false;
  });
  EXPECT_FALSE(refused.changed);
  EXPECT_TRUE(refused.saved.ok());
  EXPECT_EQ(refused.config.language, "fr");
  EXPECT_EQ(test::read_file(path()), "language=fr\n");

  ConfigUpdate done =
      update_config([](UserConfig& c) { return apply_setting(c, "accent", "#abc"); });
  EXPECT_TRUE(done.changed);
  EXPECT_TRUE(done.saved.ok());
  EXPECT_EQ(done.config.accent, "abc");
  EXPECT_EQ(done.config.language, "fr");
  EXPECT_EQ(test::read_file(path()), config_file_text(done.config));

  // With config.ini.tmp blocked, the change is still reported and kept in the returned config,
  // while saved carries the failure.
  std::filesystem::create_directories(path() + ".tmp/x");
  ConfigUpdate failed =
      update_config([](UserConfig& c) { return apply_setting(c, "language", "en"); });
  EXPECT_TRUE(failed.changed);
  EXPECT_FALSE(failed.saved.ok());
  EXPECT_EQ(failed.config.language, "en");
}

TEST(ConfigWithoutDataFolder, DefaultsAndSilentSave) {
  test::TempDir tmp;
  std::string blocker = tmp.file("no-es-carpeta");
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    // Each case fixes LOCALAPPDATA, XDG_DATA_HOME and HOME for one iteration; in the second,
    // LOCALAPPDATA names a regular file, so no folder can be made under it.
    std::optional<std::string> local, xdg, home;
  } cases[] = {
      {"no variable at all", std::nullopt, std::nullopt, std::nullopt},
      {"folder cannot be made", blocker, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_FALSE(config_path().has_value()) << c.name;
    EXPECT_EQ(load_config(), UserConfig{}) << c.name;
    // With no config path, save reports success without writing anything.
    EXPECT_TRUE(save_config(UserConfig{}).ok()) << c.name;
  }
}

TEST(ApplySetting, ChangesAtMostOneField) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
    UserConfig want;
  } cases[] = {
      {"server", "  nuevo:7575 ", true, with([](UserConfig& c) {
         c.server = "nuevo:7575";
         c.servers = {"nuevo:7575", kDefault};
       })},
      {"server", kDefault.c_str(), true, UserConfig{}},  // already known: not repeated
      {"server", " \t", true, UserConfig{}},
      {"forgetServer", kDefault.c_str(), true, with([](UserConfig& c) { c.servers.clear(); })},
      {"forgetServer", "otro", true, UserConfig{}},
      {"language", " en ", true, with([](UserConfig& c) { c.language = "en"; })},
      {"language", "  ", false, UserConfig{}},
      {"accent", "##abc", true, with([](UserConfig& c) { c.accent = "abc"; })},
      {"accent", "", false, UserConfig{}},
      {"start_hidden", "on", true, with([](UserConfig& c) { c.start_hidden = true; })},
      {"close_to_tray", "ON", true, with([](UserConfig& c) { c.close_to_tray = false; })},
      {"encryption", "", true, with([](UserConfig& c) { c.encryption = false; })},
      {"start_with_windows", "true", true,
       with([](UserConfig& c) { c.start_with_windows = true; })},
      {"servers", "a|b", false, UserConfig{}},
      {"Language", "en", false, UserConfig{}},
      {"startHidden", "1", false, UserConfig{}},
  };
  for (const auto& c : cases) {
    UserConfig config;
    // Every case starts from defaults, so want shows the single field the setting may change.
    EXPECT_EQ(apply_setting(config, c.key, c.value), c.accepted) << c.key << "=" << c.value;
    EXPECT_EQ(config, c.want) << c.key << "=" << c.value;
  }
}

TEST(ApplySetting, RefusesAValueThatWouldStartAnotherLine) {
  for (const char* key : {"server", "forgetServer", "language", "accent", "encryption"}) {
    for (std::string value : {std::string("es\nserver=6.6.6.6:7575"), std::string("es\r"),
                              std::string("\n"), std::string("es\0x", 4)}) {
      UserConfig config;
      EXPECT_FALSE(apply_setting(config, key, value)) << key;
      EXPECT_EQ(config, UserConfig{}) << key;
    }
  }
}

TEST(ApplySetting, ForgetRemovesEveryCopy) {
  UserConfig c;
  c.servers = {"a", "b", "a", " a"};
  apply_setting(c, "forgetServer", "a");
  // Only exact matches are removed: both "a" entries go, but " a" with its leading space stays.
  EXPECT_EQ(c.servers, (std::vector<std::string>{"b", " a"}));
}

TEST(PrependServer, InsertsAtFrontEvenWhenPresent) {
  UserConfig c;
  prepend_server(c, "x:1");
  prepend_server(c, kDefault);
  // prepend_server does not check the list, unlike setting the server through apply_setting.
  EXPECT_EQ(c.servers, (std::vector<std::string>{kDefault, "x:1", kDefault}));
}

TEST(ParseBool, TrueOnlyForExactWords) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"1", true},           {"si", true},
      {"s\xC3\xAD", true},   {"on", true},
      {"yes", true},         {"true", true},
      {" \ttrue\r\n", true}, {"\xE2\x80\x83yes\xC2\xA0", true},
      {"", false},           {"0", false},
      {"True", false},       {"YES", false},
      {"S\xC3\xAD", false},  {"no", false},
      {"t rue", false},      {"11", false},
  };
  // Only exact lowercase words count as true once surrounding blanks, including Unicode blanks,
  // are trimmed; "11" and "t rue" are false.
  for (const auto& c : cases) EXPECT_EQ(parse_bool(c.text), c.want) << c.text;
}

TEST(ConfigJson, FixedKeyOrderWithoutBlanks) {
  EXPECT_EQ(config_json(UserConfig{}),
            "{\"server\":\"" + kDefault + "\",\"servers\":[\"" + kDefault +
                "\"],\"startWithWindows\":false,\"startHidden\":false,\"closeToTray\":true,"
                "\"autoAttach\":true,\"notifications\":true,\"language\":\"es\","
                "\"accent\":\"D7E344\",\"encryption\":true}");

  UserConfig c;
  c.server = "a\"b";
  c.servers = {};
  c.start_with_windows = true;
  c.start_hidden = true;
  c.close_to_tray = false;
  c.auto_attach = false;
  c.notifications = false;
  c.language = "espa\xC3\xB1ol\\";
  c.accent = "\x01";
  c.encryption = false;
  EXPECT_EQ(config_json(c),
            "{\"server\":\"a\\\"b\",\"servers\":[],\"startWithWindows\":true,\"startHidden\":true,"
            "\"closeToTray\":false,\"autoAttach\":false,\"notifications\":false,"
            "\"language\":\"espa\xC3\xB1ol\\\\\",\"accent\":\"\\u0001\",\"encryption\":false}");
}

}  // namespace
}  // namespace tarvellon
