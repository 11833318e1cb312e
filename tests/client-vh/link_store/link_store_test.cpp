/*
 * Tests the link store, which holds this client's own X25519 key pair as hex and the servers
 * pinned by id, each with a static key and a label. The tests cover key derivation and hex form,
 * the compact JSON writer, the strict reader, pinned-key lookup, and the sealed link.bin file. The
 * LinkStoreFiles fixture points LOCALAPPDATA and XDG_CONFIG_HOME at a temporary folder, so
 * link.bin and the seal key live there. Its write_sealed and read_back bypass the store's own save
 * and load and go straight through platform::seal and unseal with LINK_SEAL_LABEL. That lets tests
 * plant files the saver would never write and check the bytes actually stored. The file tests
 * cover recovery from unreadable files, refusal to overwrite them, descriptor exhaustion, planted
 * temp files and error reporting.
 */
#include "link_store/link_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/log.hpp"
#include "platform/seal.hpp"
#include "support/no_descriptors.hpp"
#include "support/temp_dir.hpp"

namespace tarvellon {
namespace {

// Reads two digits per byte; a trailing odd digit is dropped because the loop needs i + 1 < size,
// so "abc" gives the single byte 0xab.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// High nibble first, lowercase: byte 0xAB becomes "ab".
std::string hex_of(std::span<const std::uint8_t> b) {
  std::string out;
  static const char* d = "0123456789abcdef";
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Both keys are 64 lowercase hex digits, the form find_pinned_key accepts and
// expect_valid_identity expects.
const std::string KEY_A(64, 'a');
const std::string KEY_B = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(LinkStoreKeys, DeriveKeyPairMatchesRfc9180) {
  // RFC 9180 appendix A.1, DHKEM(X25519, HKDF-SHA256): ikmE -> skEm, pkEm.
  auto pair =
      derive_key_pair(unhex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  // The private key is read through view() and the public key directly; both are compared as
  // lowercase hex.
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(hex_of(pair->priv.view()),
            "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  EXPECT_EQ(hex_of(pair->pub), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
}

TEST(LinkStoreKeys, KeyHexIsLowercaseMostSignificantDigitFirst) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 0xAB;
  key[1] = 0x0F;
  key[31] = 0xF0;
  // Bytes 0xAB and 0x0F give "ab0f", the 29 zero bytes in between give 58 zeros, and the last byte
  // gives "f0": 64 characters in all.
  EXPECT_EQ(key_hex(key), "ab0f" + std::string(58, '0') + "f0");
}

TEST(LinkStoreJson, WritesTheCompactTextInMapOrder) {
  LinkStore store{KEY_A, KEY_B, {}};
  store.peers["zeta"] = {KEY_B, "10.0.0.2"};
  store.peers["Alfa \"uno\"\\\n\x01"] = {KEY_A, "móvil.local\t"};
  EXPECT_EQ(link_store_json(store),
            "{\"our_priv\":\"" + KEY_A + "\",\"our_pub\":\"" + KEY_B +
                "\",\"peers\":{\"Alfa \\\"uno\\\"\\\\\\n\\u0001\":{\"static_hex\":\"" + KEY_A +
                "\",\"label\":\"móvil.local\\t\"},\"zeta\":{\"static_hex\":\"" + KEY_B +
                "\",\"label\":\"10.0.0.2\"}}}");
  // An empty store still writes all three keys, with empty texts and an empty peers object.
  EXPECT_EQ(link_store_json(LinkStore{}), "{\"our_priv\":\"\",\"our_pub\":\"\",\"peers\":{}}");
  // Reading the written text back must give an equal store, so writer and reader agree on every
  // escape used above.
  auto back = parse_link_store(link_store_json(store));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, store);
}

TEST(LinkStoreJson, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  struct Case {
    std::string label, written;
  } cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                            // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                            // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},            // surrogate
      {"m\xC3\xB3vil \xF0\x9F\x8E\xAE", "m\xC3\xB3vil \xF0\x9F\x8E\xAE"},  // kept as is
  };
  for (const auto& c : cases) {
    LinkStore store{"k", "p", {{"id", {"s", c.label}}}};
    // Replacement happens when writing: each byte of the overlong and surrogate sequences gets its
    // own replacement (two and three), a cut-short lead byte gets one, and a valid sequence is
    // kept.
    const std::string json = link_store_json(store);
    EXPECT_NE(json.find("\"label\":\"" + c.written + "\""), std::string::npos) << json;
    auto back = parse_link_store(json);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // The reader returns the replaced text, not the original bytes, so a label that was not valid
    // text does not survive a round trip.
    EXPECT_EQ(back->peers.at("id").label, c.written);
  }
}

// Backspace and form feed keep their short escapes in this file (the page's texts write them as
// \u0008 and \u000c); other control characters are \u00xx, DEL is copied.
TEST(LinkStoreJson, ControlCharactersTakeTheShortEscapesJsonHas) {
  LinkStore store{"k", "p", {{"id", {"s", "\b\f\n\r\t\x0b\x1f\x7f\"\\"}}}};
  // The label holds backspace, form feed, newline, CR, tab, 0x0b, 0x1f, DEL, quote and backslash.
  const std::string json = link_store_json(store);
  EXPECT_NE(json.find(R"("label":"\b\f\n\r\t\u000b\u001f)"
                      "\x7f"
                      R"(\"\\")"),
            std::string::npos)
      << json;
  auto back = parse_link_store(json);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The whole store, escapes included, reads back unchanged.
  EXPECT_EQ(*back, store);
}

TEST(LinkStoreJson, ReadingRules) {
  // A complete peer record reused by several cases; every accepted case must yield exactly this
  // peer's values.
  const std::string peer = R"({"static_hex":"s","label":"l"})";
  struct Case {
    const char* name;
    std::string text;
    // An empty error text means the input must be rejected, but any message will do.
    const char* error;  // nullptr: accepted
    std::size_t peers = 0;
  } cases[] = {
      {"keys in any order, unknown skipped, blanks after",
       R"({"peers":{"a":)" + peer + R"(},"extra":[1,{"x":null}],"our_pub":"p","our_priv":"k"})" +
           " \t\r\n",
       nullptr, 1},
      {"array forms", R"(["k","p",{"a":["s","l"],"b":)" + peer + "}]", nullptr, 2},
      {"later duplicate server_id counts",
       R"({"our_priv":"k","our_pub":"p","peers":{"a":{"static_hex":"old","label":"l"},"a":)" +
           peer + "}}",
       nullptr, 1},
      {"unknown key inside a peer, twice",
       R"({"our_priv":"k","our_pub":"p","peers":{"a":{"x":1,"x":2,"static_hex":"s","label":"l"}}})",
       nullptr, 1},
      {"duplicate our_priv", R"({"our_priv":"k","our_pub":"p","our_priv":"k","peers":{}})",
       "duplicate field `our_priv`"},
      {"duplicate label",
       R"({"our_priv":"k","our_pub":"p","peers":{"a":{"static_hex":"s","label":"l","label":"m"}}})",
       "duplicate field `label`"},
      {"missing peers", R"({"our_priv":"k","our_pub":"p"})", "missing field `peers`"},
      {"missing our_pub", R"({"our_priv":"k","peers":{}})", "missing field `our_pub`"},
      {"missing label", R"({"our_priv":"k","our_pub":"p","peers":{"a":{"static_hex":"s"}}})",
       "missing field `label`"},
      {"short array", R"(["k","p"])", ""},
      {"long peer array", R"(["k","p",{"a":["s","l","x"]}])", ""},
      {"number for a text", R"({"our_priv":1,"our_pub":"p","peers":{}})", ""},
      {"null for a text", R"({"our_priv":"k","our_pub":null,"peers":{}})", ""},
      {"peers as array", R"({"our_priv":"k","our_pub":"p","peers":[]})", ""},
      {"not a record", R"("k")", ""},
      {"trailing text", R"({"our_priv":"k","our_pub":"p","peers":{}} x)", ""},
      {"two values", R"({"our_priv":"k","our_pub":"p","peers":{}}{})", ""},
      {"form feed after", std::string(R"({"our_priv":"k","our_pub":"p","peers":{}})") + "\f", ""},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"our_priv":"k","our_pub":"p","peers":{}})",
       ""},
      {"empty", "", ""},
      {"invalid UTF-8", "{\"our_priv\":\"\xC3\x28\",\"our_pub\":\"p\",\"peers\":{}}", ""},
      {"deep nesting",
       R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') +
           R"(,"our_priv":"k","our_pub":"p","peers":{}})",
       ""},
  };
  // Accepted: keys in any order; unknown keys skipped even when nested or repeated; space, tab, CR
  // and LF after the value; arrays giving fields by position; a repeated peer id. Rejected: a
  // repeated known field; a missing field; arrays of the wrong length; wrong value types; any
  // text, second value or form feed after the record; a leading byte-order mark; empty input;
  // invalid UTF-8; 5000-deep nesting even inside an unknown key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_link_store(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->our_priv, "k");
      EXPECT_EQ(r->our_pub, "p");
      EXPECT_EQ(r->peers.size(), c.peers);
      // Every peer must equal {"s","l"}; for the repeated id this shows the later record replaced
      // the one holding "old".
      for (const auto& [id, p] : r->peers) EXPECT_EQ(p, (PinnedPeer{"s", "l"})) << id;
    } else {
      ASSERT_FALSE(r.ok());
      if (*c.error != '\0') {
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}

TEST(LinkStorePins, FindPinnedKeyWantsExactly64HexDigits) {
  LinkStore store;
  store.peers["ok"] = {KEY_B, "h"};
  store.peers["upper"] = {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", "h"};
  store.peers["short"] = {KEY_B.substr(1), "h"};
  store.peers["long"] = {KEY_B + "0", "h"};
  store.peers["nonhex"] = {"g" + KEY_B.substr(1), "h"};
  auto ok = find_pinned_key(store, "ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(hex_of(*ok), KEY_B);
  // The uppercase digits give the same key as "ok", so hex digits are read regardless of case.
  EXPECT_EQ(find_pinned_key(store, "upper"), ok);
  // 63 and 65 digits, a non-hex first digit, and an id that is not pinned all give no key.
  for (const char* id : {"short", "long", "nonhex", "absent"}) {
    EXPECT_FALSE(find_pinned_key(store, id).has_value()) << id;
  }
}

// A data folder and a configuration folder of the test's own.
struct LinkStoreFiles : ::testing::Test {
  // Members are built in declaration order, so dir exists before data and config take paths inside
  // it.
  test::TempDir dir;
  test::ScopedEnv data{"LOCALAPPDATA", dir.file("data")};
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};

  // Where link.bin must land under the test's data folder.
  std::string bin() const { return dir.file("data") + "/Tarvellon/link.bin"; }

  // Seals raw JSON directly, so a test can plant contents that save_link_store would never
  // produce, such as a peer without a label or a malformed private key.
  void write_sealed(const std::string& json) {
    std::filesystem::create_directories(dir.file("data") + "/Tarvellon");
    auto sealed =
        platform::seal(std::vector<std::uint8_t>(json.begin(), json.end()), LINK_SEAL_LABEL);
    // ASSERT_TRUE in a void helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(sealed.ok());
    std::ofstream(bin(), std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()),
               static_cast<std::streamsize>(sealed->size()));
  }

  // Gives nullopt when link.bin cannot be unsealed or parsed, so checks rest on what is on disk
  // rather than on load_link_store.
  std::optional<LinkStore> read_back() {
    auto blob = test::read_file(bin());
    auto plain =
        platform::unseal(std::vector<std::uint8_t>(blob.begin(), blob.end()), LINK_SEAL_LABEL);
    if (!plain) return std::nullopt;
    auto store = parse_link_store(std::string(plain->begin(), plain->end()));
    if (!store) return std::nullopt;
    return *store;
  }

  // load_link_store fills an empty slot. A slot left empty is reported, and a default store is
  // returned so the remaining comparisons still run.
  LinkStore load() {
    std::optional<LinkStore> slot;
    load_link_store(slot);
    EXPECT_TRUE(slot.has_value());
    return slot.value_or(LinkStore{});
  }

  // our_priv must be 64 hex digits, and our_pub must be the X25519 public key computed from it.
  static void expect_valid_identity(const LinkStore& s) {
    ASSERT_EQ(s.our_priv.size(), 64u);
    noise::Secret32 priv(unhex(s.our_priv));
    EXPECT_EQ(s.our_pub, hex_of(*noise::x25519_public(priv)));
  }
};

TEST_F(LinkStoreFiles, PathFollowsTheDataFolder) {
  EXPECT_EQ(link_store_path(), bin());
  test::ScopedEnv a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt),
      c("HOME", std::nullopt);
  // With LOCALAPPDATA, XDG_DATA_HOME and HOME all unset, the path falls back to one relative to
  // the working directory.
  EXPECT_EQ(link_store_path(), "Tarvellon/link.bin");
}

TEST_F(LinkStoreFiles, SaveRoundTripsPrivately) {
  LinkStore store{KEY_A, KEY_B, {{"movil", {KEY_B, "192.168.1.5"}}}};
  ASSERT_TRUE(save_link_store(store).ok());
  EXPECT_EQ(load(), store);
  // A save leaves no link.tmp behind once link.bin has been replaced.
  EXPECT_FALSE(std::filesystem::exists(dir.file("data") + "/Tarvellon/link.tmp"));
  // seal_key_path() is dereferenced, so after a successful save it must name a key file; both
  // files must be readable and writable by the owner only.
  for (const auto& path : {bin(), *platform::seal_key_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // The file holds no readable trace of the private key.
  EXPECT_EQ(test::read_file(bin()).find(KEY_A), std::string::npos);
}

TEST_F(LinkStoreFiles, UnreadableFilesGiveAFreshSavedStore) {
  // One valid peer, so each case can show whether pinned servers survive the recovery.
  const std::string good_peer = R"("movil":{"static_hex":")" + KEY_B + R"(","label":"h"})";
  struct Case {
    const char* name;
    std::function<void(LinkStoreFiles&)> prepare;
    bool keeps_peers;
  } cases[] = {
      {"no file", [](LinkStoreFiles&) {}, false},
      {"sealed under another key",
       [&](LinkStoreFiles& f) {
         f.write_sealed(R"({"our_priv":")" + KEY_A + R"(","our_pub":"p","peers":{)" + good_peer +
                        "}}");
         // Removing the key afterwards leaves link.bin sealed under a key that no longer exists.
         std::filesystem::remove(*platform::seal_key_path());
       },
       false},
      {"a peer without label",
       [&](LinkStoreFiles& f) {
         // A single peer without a label fails the whole parse, so the valid peer is lost with it.
         f.write_sealed(R"({"our_priv":")" + KEY_A + R"(","our_pub":"p","peers":{)" + good_peer +
                        R"(,"otro":{"static_hex":")" + KEY_A + R"("}}})");
       },
       false},
      {"not sealed at all",
       [&](LinkStoreFiles& f) {
         std::filesystem::create_directories(f.dir.file("data") + "/Tarvellon");
         // Plain JSON that was never sealed fails at unsealing, before any parsing.
         std::ofstream(f.bin()) << R"({"our_priv":")" + KEY_A + R"(","our_pub":"p","peers":{}})";
       },
       false},
      {"empty our_priv keeps the peers",
       [&](LinkStoreFiles& f) {
         // This text parses; only the empty private key is replaced with a new identity, and the
         // pinned peers are kept.
         f.write_sealed(R"({"our_priv":"","our_pub":"p","peers":{)" + good_peer + "}}");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are wiped so each case starts with no file and no seal key.
    std::filesystem::remove_all(dir.file("data"));
    std::filesystem::remove_all(dir.file("config"));
    c.prepare(*this);
    LinkStore loaded = load();
    expect_valid_identity(loaded);
    // The new identity never reuses the private key from the planted file.
    EXPECT_NE(loaded.our_priv, KEY_A);
    if (c.keeps_peers) {
      ASSERT_EQ(loaded.peers.size(), 1u);
      EXPECT_EQ(loaded.peers.at("movil"), (PinnedPeer{KEY_B, "h"}));
    } else {
      EXPECT_TRUE(loaded.peers.empty());
    }
    // Saved at once, readable with this user's key.
    auto saved = read_back();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, loaded);
  }
}

// An unreadable link.bin may be the only record of every pinned server: it is moved aside with
// a log line before the new identity is written, never deleted, and never replaces an older copy.
TEST_F(LinkStoreFiles, AnUnreadableFileIsKeptAsideWithALogLine) {
  // A valid store, so in each case only the file's bytes or the missing key make it unreadable.
  const std::string store_json = R"({"our_priv":")" + KEY_A +
                                 R"(","our_pub":"p","peers":{"movil":{"static_hex":")" + KEY_B +
                                 R"(","label":"h"}}})";
  // Counts log lines that report the unreadable file and name its aside copy. The substring match
  // also covers numbered names such as .unreadable.2, and comparing against the count before each
  // load ignores earlier cases.
  auto count_lines = [] {
    auto log = recent_log();
    return std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find("enlace: link.bin ilegible (") != std::string::npos &&
             line.find("se guarda como link.bin.unreadable") != std::string::npos;
    });
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* aside;  // where the unreadable file goes; none when nothing is set aside
  } cases[] = {
      {"no file", [] {}, nullptr},
      {"one flipped byte",
       [&] {
         write_sealed(store_json);
         std::string blob = test::read_file(bin());
         // Flipping the low bit of the middle byte of the sealed blob must be enough to make
         // unsealing fail.
         blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x01);
         std::ofstream(bin(), std::ios::binary) << blob;
       },
       ".unreadable"},
      {"sealed under another key",
       [&] {
         write_sealed(store_json);
         std::filesystem::remove(*platform::seal_key_path());
       },
       ".unreadable"},
      {"older copies aside are kept: the newest takes the next number",
       [&] {
         write_sealed(store_json);
         std::filesystem::remove(*platform::seal_key_path());
         // The first two aside names are already taken, so the newest unreadable file must move to
         // .unreadable.2 without touching them.
         std::ofstream(bin() + ".unreadable") << "vieja";
         std::ofstream(bin() + ".unreadable.1") << "vieja 1";
       },
       ".unreadable.2"},
      {"a folder", [&] { std::filesystem::create_directories(bin() + "/dentro"); }, ".unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("data"));
    std::filesystem::remove_all(dir.file("config"));
    std::filesystem::create_directories(dir.file("data") + "/Tarvellon");
    c.prepare();
    // The original bytes are kept only for a regular file, so the aside copy can be compared byte
    // for byte.
    const bool was_file = std::filesystem::is_regular_file(bin());
    const std::string original = was_file ? test::read_file(bin()) : std::string();
    const auto lines_before = count_lines();

    LinkStore loaded = load();
    expect_valid_identity(loaded);
    EXPECT_TRUE(loaded.peers.empty());
    auto saved = read_back();
    ASSERT_TRUE(saved.has_value());  // the new identity is in link.bin
    EXPECT_EQ(*saved, loaded);
    if (c.aside) {
      const std::string aside = bin() + c.aside;
      EXPECT_EQ(count_lines(), lines_before + 1);
      if (was_file) {
        EXPECT_EQ(test::read_file(aside), original);
      } else {
        EXPECT_TRUE(std::filesystem::is_directory(aside + "/dentro"));
      }
      // This holds only in the numbering case; the older copies must be unchanged.
      if (std::filesystem::exists(bin() + ".unreadable.1")) {
        EXPECT_EQ(test::read_file(bin() + ".unreadable"), "vieja");
        EXPECT_EQ(test::read_file(bin() + ".unreadable.1"), "vieja 1");
      }
    } else {
      // With no file there is nothing to report and no aside name is created.
      EXPECT_EQ(count_lines(), lines_before);
      EXPECT_FALSE(std::filesystem::exists(bin() + ".unreadable"));
    }
  }
}

// An unreadable link.bin that cannot be moved aside (here: its aside name is longer than a path
// may be) is never replaced: the new identity lives in memory only and every save is refused
// with the rename's error until the file is gone.
TEST_F(LinkStoreFiles, AnUnreadableFileThatCannotBeSetAsideIsNeverOverwritten) {
  // A data folder deep enough that link.bin's path fits in PATH_MAX and its aside name does not.
  const std::string tail = "/Tarvellon/link.bin";
  // With Linux's PATH_MAX of 4096 and the 19-character tail, the folder is 4074 characters.
  // link.bin's path is then 4093 characters and fits, while appending ".unreadable" makes 4104,
  // too long to rename to.
  const std::size_t folder_len = PATH_MAX - 1 - tail.size() - 2;
  std::string deep = dir.file("d");
  // Pieces are capped at 200 characters so each stays a legal name; the last piece brings deep to
  // exactly folder_len.
  while (deep.size() + 1 < folder_len)
    deep += "/" + std::string(std::min<std::size_t>(200, folder_len - deep.size() - 1), 'p');
  test::ScopedEnv deep_data{"LOCALAPPDATA", deep};
  std::filesystem::create_directories(deep + "/Tarvellon");
  // The store must resolve to exactly this path, or the length arithmetic above would not apply.
  ASSERT_EQ(link_store_path(), deep + tail);
  const std::string original = "ni sellado ni JSON";
  std::ofstream(link_store_path()) << original;
  // On Linux, os error 36 is ENAMETOOLONG, and this is its message text.
  const std::string too_long = "File name too long (os error 36)";

  std::optional<LinkStore> slot;
  load_link_store(slot);
  // Even so, load gives a valid new identity in memory.
  ASSERT_TRUE(slot.has_value());
  expect_valid_identity(*slot);
  const auto log = recent_log();
  // The log line reports both the unreadable file and the failed rename, and says the new identity
  // is not saved.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
    return line.find("enlace: link.bin ilegible (") != std::string::npos &&
           line.find(") y no se pudo apartar (" + too_long +
                     "); la identidad nueva no se guarda") != std::string::npos;
  }));

  std::array<std::uint8_t, 32> key{};
  struct Case {
    const char* name;
    std::function<Status()> save;
  } cases[] = {
      {"pin", [&] { return pin_server(*slot, "movil", key, "h"); }},
      {"remove", [&] { return remove_peer(*slot, "movil"); }},
      {"save", [&] { return save_link_store(*slot); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each kind of save fails with the rename's error text and leaves the original bytes in place.
    Status st = c.save();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), too_long);
    EXPECT_EQ(test::read_file(link_store_path()), original);
  }
  // forget_peer reports NotSaved, and the file still holds the original text.
  EXPECT_EQ(forget_peer(slot, "movil"), ForgetResult::NotSaved);
  EXPECT_EQ(test::read_file(link_store_path()), original);

  // Once the user has taken the file away, the next change is saved.
  std::filesystem::remove(link_store_path());
  // With the unreadable file gone, the next pin saves normally.
  ASSERT_TRUE(pin_server(*slot, "movil", key, "h").ok());
  std::optional<LinkStore> again;
  load_link_store(again);
  // A fresh load equals the in-memory store, so the identity made during the failed recovery is
  // the one saved, not a newer one.
  EXPECT_EQ(again, slot);
}

// Out of descriptors link.bin is never seen: the identity is kept, the store stays unloaded
// and the next use loads it.
TEST_F(LinkStoreFiles, NoFreeDescriptorKeepsTheIdentityForTheNextTry) {
  LinkStore store{KEY_A, KEY_B, {{"movil", {KEY_B, "h"}}}};
  ASSERT_TRUE(save_link_store(store).ok());
  const std::string before = test::read_file(bin());
  std::optional<LinkStore> slot;
  {
    test::NoFreeDescriptors none;
    // In this scope no descriptor is free. The load must leave the slot empty and treat the file
    // neither as unreadable nor as missing.
    load_link_store(slot);
  }
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(test::read_file(bin()), before);
  EXPECT_FALSE(std::filesystem::exists(bin() + ".unreadable"));
  // Once descriptors are free again, the same empty slot loads the saved store.
  load_link_store(slot);
  EXPECT_EQ(slot, store);
}

TEST_F(LinkStoreFiles, ATemporaryFileIsNeverFollowed) {
  std::filesystem::create_directories(dir.file("data") + "/Tarvellon");
  const std::string tmp = dir.file("data") + "/Tarvellon/link.tmp";
  const std::string victim = dir.file("victima");
  std::ofstream(victim) << "no tocar";
  ::chmod(victim.c_str(), 0644);
  struct Case {
    const char* name;
    // The cases run in order with no cleanup; the first save removes the link, so the second plant
    // makes a plain file.
    std::function<void()> plant;
  } cases[] = {
      {"a link at link.tmp", [&] { std::filesystem::create_symlink(victim, tmp); }},
      {"a stale link.tmp, wider than it should be",
       [&] {
         std::ofstream(tmp) << "resto";
         ::chmod(tmp.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    LinkStore store{KEY_A, KEY_B, {{"movil", {KEY_B, c.name}}}};
    ASSERT_TRUE(save_link_store(store).ok());
    EXPECT_EQ(read_back(), store);
    // symlink_status also detects a link whose target is gone, so a link left at link.tmp would be
    // caught.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
    // The link's target keeps its content and its 0644 mode, so the save did not write or chmod
    // through the link.
    EXPECT_EQ(test::read_file(victim), "no tocar");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(bin().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(LinkStoreFiles, AMalformedPrivateKeyIsKeptAndALoadedStoreIsNotReloaded) {
  write_sealed(R"({"our_priv":"xyz","our_pub":"p","peers":{}})");
  std::optional<LinkStore> slot;
  load_link_store(slot);
  // A loaded private key that is not valid hex is kept as it is, not replaced with a new identity.
  EXPECT_EQ(slot->our_priv, "xyz");
  std::filesystem::remove(bin());
  // A slot that already holds a store is left alone: no reload, and link.bin is not written again.
  load_link_store(slot);
  EXPECT_EQ(slot->our_priv, "xyz");
  EXPECT_FALSE(std::filesystem::exists(bin()));
}

TEST_F(LinkStoreFiles, PinRemoveAndForget) {
  LinkStore store{KEY_A, KEY_B, {}};
  std::array<std::uint8_t, 32> key{};
  key[0] = 0xFE;
  ASSERT_TRUE(pin_server(store, "movil", key, "10.0.0.20").ok());
  ASSERT_TRUE(read_back().has_value());
  // The pinned static_hex is key_hex of the given key.
  EXPECT_EQ(read_back()->peers.at("movil"), (PinnedPeer{key_hex(key), "10.0.0.20"}));
  key[0] = 0x01;
  // Pinning the same id again replaces both key and label.
  ASSERT_TRUE(pin_server(store, "movil", key, "servidor.local").ok());
  EXPECT_EQ(read_back()->peers.at("movil"), (PinnedPeer{key_hex(key), "servidor.local"}));

  // Removing an id that is not pinned still rewrites the file.
  std::filesystem::remove(bin());
  ASSERT_TRUE(remove_peer(store, "nadie").ok());
  ASSERT_TRUE(read_back().has_value());
  EXPECT_EQ(read_back()->peers.size(), 1u);

  std::optional<LinkStore> none;
  // With no loaded store there is nothing to change or save.
  EXPECT_EQ(forget_peer(none, "movil"), ForgetResult::NoStore);
  std::optional<LinkStore> loaded = store;
  EXPECT_EQ(forget_peer(loaded, "movil"), ForgetResult::Saved);
  EXPECT_TRUE(read_back()->peers.empty());

  // A save that cannot replace link.bin: the change stays in memory and is reported unsaved.
  std::filesystem::remove(bin());
  std::filesystem::create_directories(bin() + "/bloqueo");
  // The peer is added in memory only, because link.bin is now a folder with content that a save
  // cannot replace.
  loaded->peers["otro"] = {KEY_B, "h"};
  EXPECT_EQ(forget_peer(loaded, "otro"), ForgetResult::NotSaved);
  // The peer is removed in memory even though the save failed.
  EXPECT_TRUE(loaded->peers.empty());
}

TEST_F(LinkStoreFiles, AFailedDeleteKeepsLinkTmp) {
  std::filesystem::create_directories(bin() + "/bloqueo");
  auto st = save_link_store(LinkStore{KEY_A, KEY_B, {}});
  ASSERT_FALSE(st.ok());
  // The error carries the OS error text from the failed replace, and link.tmp is left as a regular
  // file.
  EXPECT_NE(st.error().text().find("os error"), std::string::npos) << st.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("data") + "/Tarvellon/link.tmp"));
}

TEST_F(LinkStoreFiles, SealFailureIsReportedAsSuch) {
  // A key path that cannot be a file: the configuration folder is a plain file.
  std::filesystem::remove_all(dir.file("config"));
  // The configuration folder is a plain file, so no seal key can be created under it; the error is
  // the sealing failure text, not an OS error.
  std::ofstream(dir.file("config")) << "x";
  auto st = save_link_store(LinkStore{KEY_A, KEY_B, {}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sellado DPAPI");
}

TEST_F(LinkStoreFiles, AnUnusableKeyIsLoggedOnceByName) {
  const std::string key = dir.file("config") + "/tarvellon/seal.key";
  // Counts log lines naming the key path, to check how often the unusable key is reported.
  auto reports = [&key] {
    const std::string line =
        "Z enlace: link.bin no se puede guardar: clave de sellado " + key + ": ";
    auto log = recent_log();
    return std::count_if(log.begin(), log.end(), [&line](const std::string& l) {
      return l.find(line) != std::string::npos;
    });
  };
  const LinkStore store{KEY_A, KEY_B, {}};
  std::filesystem::create_directories(dir.file("config") + "/tarvellon");
  // A link to a missing file makes the seal key unusable.
  std::filesystem::create_symlink(dir.file("perdida"), key);
  for (int save = 0; save < 3; ++save) {
    auto st = save_link_store(store);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "sellado DPAPI");
  }
  // Three failed saves give a single log line.
  EXPECT_EQ(reports(), 1);

  // Mended, then broken again: told again.
  std::filesystem::remove(key);
  // With the broken link removed, a save succeeds again.
  ASSERT_TRUE(save_link_store(store).ok());
  std::filesystem::remove(key);
  std::filesystem::create_symlink(dir.file("perdida"), key);
  EXPECT_FALSE(save_link_store(store).ok());
  // Breaking the key again after that success is reported once more.
  EXPECT_EQ(reports(), 2);
}

}  // namespace
}  // namespace tarvellon
