/*
 * Tests sealing of a byte blob under a text label with a per-user key file at
 * `$XDG_CONFIG_HOME/tarvellon/seal.key`. The checks cover the round trip, the key file's shape
 * (0600, 32 bytes), refusal of foreign, damaged or truncated blobs, refusal of unusable key files
 * with a message naming the path, and the narrowing of over-wide permissions. Every test runs
 * against a config folder inside its own temporary directory.
 */
#include "platform/seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace tarvellon::platform {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Each test gets a fresh temporary directory and points `XDG_CONFIG_HOME` at its `config`
// subfolder, so the key path resolves inside it and the first seal creates the key there.
struct SealTest : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
};

TEST_F(SealTest, RoundTripsAndMakesAPrivateKeyFile) {
  auto sealed = seal(bytes("secreto"), "etiqueta");
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_EQ(seal_key_path(), dir.file("config") + "/tarvellon/seal.key");
  struct stat st {};
  ASSERT_EQ(::stat(seal_key_path()->c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, so 0600 means owner read and write and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto opened = unseal(*sealed, "etiqueta");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, bytes("secreto"));
  // Each seal draws a new nonce.
  EXPECT_NE(*seal(bytes("secreto"), "etiqueta"), *sealed);
}

TEST_F(SealTest, ForeignOrDamagedBlobsDoNotOpen) {
  auto sealed = seal(bytes("secreto"), "etiqueta");
  ASSERT_TRUE(sealed.ok());
  EXPECT_FALSE(unseal(*sealed, "etiquetb").ok());
  auto flipped = *sealed;
  // A single flipped bit in the middle of the blob must be enough to make opening fail.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(unseal(flipped, "etiqueta").ok());
  // Only the first 20 bytes of the sealed blob are kept, and this shortened blob must also be
  // refused.
  EXPECT_FALSE(
      unseal(std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 20), "etiqueta").ok());

  // Another user's key: the same blob under a different key file.
  std::filesystem::remove(*seal_key_path());
  ASSERT_TRUE(seal(bytes("otro"), "etiqueta").ok());  // makes a new key
  EXPECT_FALSE(unseal(*sealed, "etiqueta").ok());
}

TEST_F(SealTest, WithoutAKeyFileNothingOpens) {
  auto sealed = seal(bytes("x"), "etiqueta");
  ASSERT_TRUE(sealed.ok());
  std::filesystem::remove(*seal_key_path());
  auto r = unseal(*sealed, "etiqueta");
  EXPECT_FALSE(r.ok());
  // Opening does not create a key.
  EXPECT_FALSE(std::filesystem::exists(*seal_key_path()));
}

TEST_F(SealTest, AKeyThatCannotBeUsedIsRefusedByName) {
  // A key made elsewhere, which a link would lend.
  test::TempDir other;
  std::vector<std::uint8_t> sealed;
  {
    // Sealing under another config root produces a blob tied to the key in `other`'s tree, which
    // the cases below expose through links.
    test::ScopedEnv elsewhere("XDG_CONFIG_HOME", other.path());
    auto made = seal(bytes("secreto"), "etiqueta");
    ASSERT_TRUE(made.ok()) << made.error().text();
    sealed = *made;
  }
  const std::string foreign_key = other.path() + "/tarvellon/seal.key";
  const std::string foreign_bytes = test::read_file(foreign_key);
  const std::string path = dir.file("config") + "/tarvellon/seal.key";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"link to a key", [&] { std::filesystem::create_symlink(foreign_key, path); },
       "es un enlace simbólico (no se sigue)"},
      {"dangling link", [&] { std::filesystem::create_symlink(dir.file("nada"), path); },
       "es un enlace simbólico (no se sigue)"},
      {"folder", [&] { std::filesystem::create_directory(path); }, "no es un archivo normal"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "no es un archivo normal"},
      {"31 bytes", [&] { std::ofstream(path) << std::string(31, 'k'); },
       "inválida (no tiene 32 bytes)"},
  };
  for (const Case& c : cases) {
    // Every case starts from an empty `tarvellon` folder, so the link, folder or FIFO left by the
    // previous case does not carry over.
    std::filesystem::remove_all(dir.file("config"));
    std::filesystem::create_directories(dir.file("config") + "/tarvellon");
    c.make();
    // Both seal and unseal must fail, and both must give this same text naming the key path and
    // the reason.
    const std::string want = "clave de sellado " + path + ": " + c.why;
    auto sealing = seal(bytes("x"), "etiqueta");
    ASSERT_FALSE(sealing.ok()) << c.name;
    EXPECT_EQ(sealing.error().text(), want) << c.name;
    auto opening = unseal(sealed, "etiqueta");
    ASSERT_FALSE(opening.ok()) << c.name;
    EXPECT_EQ(opening.error().text(), want) << c.name;
  }
  // Nothing was written through the links.
  EXPECT_EQ(test::read_file(foreign_key), foreign_bytes);
  // For the dangling link, following it on seal would have created `nada`.
  EXPECT_FALSE(std::filesystem::exists(dir.file("nada")));
}

TEST_F(SealTest, AKeyOthersCanReadIsNarrowedAndStillOpens) {
  auto sealed = seal(bytes("secreto"), "etiqueta");
  ASSERT_TRUE(sealed.ok());
  const std::string path = *seal_key_path();
  struct stat st {};
  // Each mode adds group or other bits. Both unseal and seal must work and leave the file at 0600.
  // The mode is widened again before sealing because unseal has already narrowed it.
  for (mode_t wide : {0644u, 0660u, 0604u}) {
    ASSERT_EQ(::chmod(path.c_str(), wide), 0);
    auto opened = unseal(*sealed, "etiqueta");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, bytes("secreto"));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << wide;

    ASSERT_EQ(::chmod(path.c_str(), wide), 0);
    ASSERT_TRUE(seal(bytes("otro"), "etiqueta").ok());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << wide;
  }
}

}  // namespace
}  // namespace tarvellon::platform
