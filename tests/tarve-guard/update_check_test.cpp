// The update service's reply, version texts, digests and the HTTPS request itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "update/check.hpp"
#include "update/file_hash.hpp"
#include "update/updates_dir.hpp"
#include "update/version.hpp"

namespace tarvellon {
namespace {

// The install id sent in the request target, checked in AsksTheServiceForThisPlatformAndVersion.
const std::string ID = "00112233445566778899aabbccddeeff";

struct NoUpdate {};
struct ErrorWith {
  std::string text;  // a part of the error text
};
struct ReplyCase {
  std::string body;
  // Which result parse_update_reply must give: no offer, exactly this offer, or an error whose
  // text contains ErrorWith::text.
  std::variant<NoUpdate, UpdateOffer, ErrorWith> expected;
};

TEST(UpdateReply, ReadsStrictlyAndChecksTheOfferedKeys) {
  // The digest is lower case although the matching reply below sends it upper case, so the parser
  // must fold it.
  UpdateOffer full{"1.2.0", "setup-1.2.0.exe", "https://h/s.exe", "abcdef0123", "notas", 5000,
                   true};
  // What a reply with only the required keys, or with null optional ones, must yield: no notes,
  // size 0, not mandatory.
  UpdateOffer bare{"1.2.0", "s.exe", "https://h/s.exe", "ab", std::nullopt, 0, false};
  // Unknown keys are ignored, but duplicate keys, trailing text, wrong types, negative or
  // fractional sizes, a top-level array and bytes before the opening brace are all rejected.
  const std::vector<ReplyCase> cases = {
      {R"({"update_available":false})", NoUpdate{}},
      {R"({"update_available":false,"version":null,"size":null,"other":[1,{"x":2}]})", NoUpdate{}},
      {" {\"update_available\":false}\n\t ", NoUpdate{}},
      {R"({"update_available":true,"version":"1.2.0","url":"https://h/s.exe",)"
       R"("sha256":"ABCDEF0123","filename":"setup-1.2.0.exe","size":5000,"notes":"notas",)"
       R"("mandatory":true,"extra":1})",
       full},
      {R"({"update_available":true,"version":"1.2.0","url":"https://h/s.exe","sha256":"ab",)"
       R"("filename":"s.exe","size":null,"notes":null,"mandatory":null})",
       bare},
      {R"({"update_available":true,"version":"1.2.0","url":"https://h/s.exe","sha256":"ab",)"
       R"("filename":"s.exe"})",
       bare},
      {R"({"update_available":true,"version":"1.2.0","url":"u","sha256":null,"filename":"f"})",
       ErrorWith{"respuesta de update incompleta"}},
      {R"({"update_available":true,"version":"1.2.0","url":"u","sha256":"ab"})",
       ErrorWith{"respuesta de update incompleta"}},
      {R"({"update_available":false,"update_available":true})", ErrorWith{"duplicate field"}},
      {R"({"update_available":false,"version":"1","version":"2"})", ErrorWith{"duplicate field"}},
      {R"({"update_available":false} x)", ErrorWith{"syntax error"}},
      {R"({"update_available":false}{})", ErrorWith{"syntax error"}},
      {R"({"version":"1.2.0"})", ErrorWith{"missing field `update_available`"}},
      {R"({"update_available":"true"})", ErrorWith{"invalid type"}},
      {R"({"update_available":false,"version":7})", ErrorWith{"invalid type"}},
      {R"({"update_available":false,"size":-1})", ErrorWith{"invalid type"}},
      {R"({"update_available":false,"size":1.5})", ErrorWith{"invalid type"}},
      {R"({"update_available":false,"mandatory":1})", ErrorWith{"invalid type"}},
      {R"([false])", ErrorWith{"invalid type"}},
      {"", ErrorWith{"syntax error"}},
      {"\xEF\xBB\xBF{\"update_available\":false}", ErrorWith{"expected value"}},
  };
  for (const ReplyCase& c : cases) {
    // Names the failing body in every assertion message of this iteration.
    SCOPED_TRACE(c.body);
    auto got = parse_update_reply(c.body);
    if (const auto* err = std::get_if<ErrorWith>(&c.expected)) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text().find(err->text), std::string::npos) << got.error().text();
    } else if (const auto* offer = std::get_if<UpdateOffer>(&c.expected)) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // ok() with an empty optional means no update, so an offer case must hold a value as well.
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *offer);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_FALSE(got->has_value());
    }
  }
}

TEST(UpdateVersion, ParsesEachPieceOrZero) {
  // Each dot-separated piece reads as its number or 0: letters, a leading space or a sign alone
  // give 0, the largest 64-bit value is kept but one more gives 0, a leading plus and leading
  // zeros are accepted, and empty text is one piece.
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> cases = {
      {"1.0.0", {1, 0, 0}},
      {"2.x", {2, 0}},
      {"", {0}},
      {"+3.04", {3, 4}},
      {"1..2", {1, 0, 2}},
      {" 1.2", {0, 2}},
      {"-1.++2.+", {0, 0, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615u, 0}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

TEST(UpdateVersion, NewerOnlyAtTheFirstGreaterPosition) {
  // The cases only hold with APP_VERSION equal to 1.0.0: missing or extra zero pieces are not
  // newer, pieces compare as numbers so 1.10 beats 1.0.0, and "a" reads as 0.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.0.0", false}, {"1.0.1", true},   {"0.9.9", false}, {"1.0.0.0", false}, {"1.a.0", false},
      {"1.0", false},   {"1.0.0.1", true}, {"2", true},      {"1.10", true},     {"0.99.99", false},
  };
  for (const auto& [offered, newer] : cases) {
    EXPECT_EQ(is_newer_version(offered, APP_VERSION), newer) << offered;
  }
}

TEST(UpdateHash, HexAndFileDigest) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0x0F, 0xF0};
  // Each byte gives two lower-case digits, its leading zero kept.
  EXPECT_EQ(hex_lower(bytes), "00ab0ff0");

  test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read, ending inside the last one.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, digest] : files) {
    // trunc rewrites the same file for every case, so each digest covers exactly its content.
    std::ofstream(dir.file("f"), std::ios::binary | std::ios::trunc) << content;
    auto got = file_sha256_hex(dir.file("f"));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, digest);
  }
  auto missing = file_sha256_hex(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  // The error text is the system's message alone, with no path in it.
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST(UpdateFolder, FollowsTheDataFolderOrTheCurrentDirectory) {
  // LOCALAPPDATA wins over XDG_DATA_HOME, and with neither of them nor HOME the folder is relative
  // to the current directory; each ScopedEnv restores its variable when it leaves scope.
  test::ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
  {
    test::ScopedEnv local("LOCALAPPDATA", "/data/local");
    EXPECT_EQ(updates_dir(), "/data/local/Tarvellon/updates");
  }
  // Unset explicitly because the surrounding environment may define it.
  test::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(updates_dir(), "/xdg/Tarvellon/updates");
  test::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(updates_dir(), "./Tarvellon/updates");
}

UpdateClientOptions options_for(const test::HttpsTestServer& server) {
  UpdateClientOptions o;
  // The server's origin plus /api/v1, so the request target below starts with /api/v1.
  o.base_url = server.origin() + "/api/v1";
  o.ca_file = test::test_pki().ca_file;
  return o;
}

TEST(UpdateCheck, AsksTheServiceForThisPlatformAndVersion) {
  test::HttpsTestServer server([](const test::HttpRequest&) {
    return test::HttpReply::json(
        R"({"update_available":true,"version":"1.3.0","url":"https://x/s","sha256":"AA",)"
        R"("filename":"s"})");
  });
  auto got = check_update(ID, options_for(server));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "1.3.0");
  // The reply's upper-case AA is reported in lower case.
  EXPECT_EQ((*got)->sha256, "aa");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/update?platform=linux&version=1.0.0&install_id=" + ID);
  // A plain check sends no Range header.
  EXPECT_FALSE(requests[0].range.has_value());
}

TEST(UpdateCheck, ErrorStatusBrokenReplyAndUntrustedCertificateFail) {
  test::HttpsTestServer server(
      [](const test::HttpRequest&) { return test::HttpReply::status_only(503); });
  // Errors start with the exact URL asked, so it is computed once to compare against.
  const std::string url = update_check_url(ID, options_for(server));
  auto status = check_update(ID, options_for(server));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), url + ": status code 503");

  server.set_handler([](const test::HttpRequest&) { return test::HttpReply::dropped(); });
  auto dropped = check_update(ID, options_for(server));
  ASSERT_FALSE(dropped.ok());
  // Only the prefix is fixed; the rest is the HTTP client's text for a dropped connection.
  EXPECT_TRUE(dropped.error().text().starts_with(url + ": ")) << dropped.error().text();

  test::HttpsTestServer foreign(
      [](const test::HttpRequest&) {
        return test::HttpReply::json(R"({"update_available":false})");
      },
      /*foreign_certificate=*/true);
  auto untrusted = check_update(ID, options_for(foreign));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos)
      << untrusted.error().text();
  // The certificate is rejected during the handshake, so no request ever reaches the handler.
  EXPECT_TRUE(foreign.requests().empty());
}

// A reply that never comes, or that does not end, costs a bounded time and memory.
TEST(UpdateCheck, SilentOrOverlongReplyEndsTheCheck) {
  using namespace std::chrono_literals;
  const std::string no_update = R"({"update_available":false})";
  // Trailing blanks are valid JSON: only the length makes these replies wrong.
  auto padded_to = [&](std::size_t n) {
    // A body of exactly n bytes: the 26-byte JSON followed by n - 26 spaces, so n must be at least
    // 26.
    return test::HttpReply::json(no_update + std::string(n - no_update.size(), ' '));
  };
  struct Case {
    const char* name;
    test::HttpReply reply;
    std::optional<std::string> error_start;  // nullopt: no update
  };
  // 1 << 20 is 1048576, the cap this text names.
  const std::string too_long = "respuesta demasiado larga: más de 1048576 bytes";
  // A 16 MiB endless stream and a 1048577-byte body both hit the cap, while exactly 1048576 bytes
  // still parses as no update.
  const std::vector<Case> cases = {
      {"silent after TLS", test::HttpReply::silent_for(20s), "<url>: Operation too slow"},
      {"endless without a length", test::HttpReply::endless(16 << 20), too_long},
      {"one byte over the cap", padded_to((1 << 20) + 1), too_long},
      {"exactly the cap", padded_to(1 << 20), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so each case gets its own port and URL.
    test::HttpsTestServer server([&](const test::HttpRequest&) { return c.reply; });
    UpdateClientOptions o = options_for(server);
    // One second without progress ends the transfer, far inside the 20 s of silence.
    o.stall_secs = 1;
    const auto start = std::chrono::steady_clock::now();
    auto got = check_update(ID, o);
    // Well inside the server's silence: the check gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (!c.error_start) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string expected = *c.error_start;
    // 5 is the length of "<url>", which is replaced with this case's URL, known only once its
    // server runs.
    if (expected.starts_with("<url>")) expected.replace(0, 5, update_check_url(ID, o));
    EXPECT_TRUE(got.error().text().starts_with(expected)) << got.error().text();
  }
}

// A reply that trickles in fast enough for the stall rule still ends the check at its overall
// limit, with the HTTP client's own text.
TEST(UpdateCheck, DrippingReplyEndsAtTheOverallLimit) {
  using namespace std::chrono_literals;
  // Valid once it has all arrived (about 20 s): only its pace makes it fail.
  const std::string reply = R"({"update_available":false})" + std::string(400, ' ');
  test::HttpsTestServer server([&](const test::HttpRequest&) {
    return test::HttpReply::drip(test::HttpReply::json(reply), 2, 100ms);
  });
  UpdateClientOptions o = options_for(server);
  // The overall limit of 2 s ends the check long before the body is complete.
  o.check_timeout_secs = 2;
  const auto start = std::chrono::steady_clock::now();
  auto got = check_update(ID, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok()) << "the whole reply was read";
  EXPECT_TRUE(
      got.error().text().starts_with(update_check_url(ID, o) + ": Operation timed out after"))
      << got.error().text();
  // At least the limit, and with margin below the time the whole body would take.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 12s);
}

TEST(UpdateCheck, OnlyHttpsIsSpoken) {
  UpdateClientOptions o;
  o.ca_file = test::test_pki().ca_file;
  // Any scheme but https must fail with a "not supported" error, whatever the address.
  for (const char* base : {"http://127.0.0.1:9/api/v1", "file:///etc/api/v1"}) {
    o.base_url = base;
    auto got = check_update(ID, o);
    ASSERT_FALSE(got.ok()) << base;
    EXPECT_NE(got.error().text().find("not supported"), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace tarvellon
