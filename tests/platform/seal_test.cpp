#include "platform/seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tarvellon::platform {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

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
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(unseal(flipped, "etiqueta").ok());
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

}  // namespace
}  // namespace tarvellon::platform
