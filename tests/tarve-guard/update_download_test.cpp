// check_and_download against a local HTTPS service: reuse, resume, rewrite, digests, refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.hpp"
#include "support/listener.hpp"
#include "support/temp_dir.hpp"
#include "update/check.hpp"
#include "update/file_hash.hpp"

namespace tarvellon {
namespace {

// Drives check_and_download end to end against an HTTPS test server whose handler answers both the
// update query and the installer file from fixture fields. Each test shapes the offer and the
// transfer by changing those fields, then inspects the result, the file left in the updates folder
// and the file requests the server logged. The fields the handler reads are changed under mu_;
// options_ is read only by the client and is set directly. ID is the first argument of every call.
const std::string ID = "00112233445566778899aabbccddeeff";

// Builds n deterministic bytes, each seed plus i*7 mod 251, wrapping as char; different seeds give
// different contents of the same length, which is how tests make a file of the right size with the
// wrong digest.
std::string installer_bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return s;
}

void write(const std::string& path, const std::string& content) {
  // Binary mode and trunc make the file hold exactly content, replacing whatever was there, so a
  // shorter content also shortens an existing file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Hashes through the same file_sha256_hex the download is checked with, by writing content into
// its own temporary folder; the optional result is dereferenced directly.
std::string digest_of(const std::string& content) {
  test::TempDir d;
  write(d.file("x"), content);
  return *file_sha256_hex(d.file("x"));
}

// A service offering version 1.2.0 whose installer is `served` (by default the real one).
class Download : public ::testing::Test {
 protected:
  // The handler captures this; server_ is declared after every field handle reads, so those fields
  // are constructed before the server and destroyed after it.
  Download() : server_([this](const test::HttpRequest& r) { return handle(r); }) {
    options_.base_url = server_.origin() + "/api/v1";
    options_.ca_file = test::test_pki().ca_file;
    options_.updates_folder = dir_.file("updates");
    offer_url_ = server_.origin() + "/files/setup.exe";
  }

  // Runs for every request the server receives; mu_ keeps it from reading a field while a test
  // body rewrites that field.
  test::HttpReply handle(const test::HttpRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target.starts_with("/api/v1/update")) {
      // The offer is assembled as raw text so filename_ can carry JSON escapes; sha_ and filename_
      // are pasted in without escaping.
      std::string reply = R"({"update_available":true,"version":")" + version_ + R"(","url":")" +
                          offer_url_ + R"(","sha256":")" + sha_ + R"(","filename":")" + filename_ +
                          "\"";
      // A size_ of 0 leaves "size" out of the offer, which is how tests make an unsized offer.
      if (size_ != 0) reply += ",\"size\":" + std::to_string(size_);
      return test::HttpReply::json(reply + "}");
    }
    if (r.target == "/files/setup.exe") {
      // With honour_range_ false a ranged request is answered from the start instead, which the
      // client has to notice.
      test::HttpReply reply = test::HttpReply::file(r, served_, honour_range_);
      reply.no_length = !size_sent_;
      if (drip_file_) reply = test::HttpReply::drip(std::move(reply), 500, DRIP_EVERY);
      if (stall_after_) {
        // The server sends stall_after_ body bytes and then nothing for 20 seconds, far longer
        // than any stall limit the tests set.
        reply.silent_after_body = *stall_after_;
        reply.silence = std::chrono::seconds(20);
      }
      return reply;
    }
    if (r.target == "/files/moved") return test::HttpReply::redirect(redirect_to_);
    // Any other path, such as /files/gone.exe, gets 404.
    return test::HttpReply::status_only(404);
  }

  // Where a successful download must land: the offered filename inside the updates folder.
  std::string target() const { return dir_.file("updates") + "/setup.exe"; }
  // Only installer requests are kept; the update query is filtered out so tests can count file
  // fetches and read their Range headers.
  std::vector<test::HttpRequest> file_requests() const {
    std::vector<test::HttpRequest> out;
    for (const auto& r : server_.requests()) {
      if (r.target.starts_with("/files/")) out.push_back(r);
    }
    return out;
  }

  test::TempDir dir_;
  std::mutex mu_;
  const std::string installer_ = installer_bytes(5000, 'a');
  std::string served_ = installer_;
  std::string version_ = "1.2.0";
  std::string sha_ = digest_of(installer_);
  std::string filename_ = "setup.exe";
  // Matches installer_'s 5000 bytes; 0 removes the size from the offer.
  std::uint64_t size_ = 5000;
  bool honour_range_ = true;
  bool size_sent_ = true;                   // the file's Content-Length
  std::optional<std::size_t> stall_after_;  // body bytes sent before the server falls silent
  // The installer sent 500 bytes at a time: all of it in about 3 s.
  bool drip_file_ = false;
  static constexpr std::chrono::milliseconds DRIP_EVERY{300};
  std::string offer_url_;
  std::string redirect_to_;
  test::HttpsTestServer server_;
  UpdateClientOptions options_;
};

TEST_F(Download, FetchesVerifiesAndNamesTheInstaller) {
  auto got = check_and_download(ID, options_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->installer_path, target());
  EXPECT_EQ(got->offer.version, "1.2.0");
  EXPECT_EQ(test::read_file(target()), installer_);
  const auto files = file_requests();
  ASSERT_EQ(files.size(), 1u);
  // A fresh download asks for the whole file, with no Range header.
  EXPECT_FALSE(files[0].range.has_value());
}

TEST_F(Download, NothingNewerIsUpToDateWithoutDownload) {
  // Each of these versions, including the four-part and the non-numeric one, is answered with
  // UP_TO_DATE instead of a download.
  for (const char* v : {"1.0.0", "0.9.9", "1.0.0.0", "1.a.0"}) {
    version_ = v;
    auto got = check_and_download(ID, options_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), UP_TO_DATE) << v;
  }
  // The replacement handler takes over every request for the rest of the test.
  server_.set_handler([](const test::HttpRequest&) {
    return test::HttpReply::json(R"({"update_available":false})");
  });
  auto none = check_and_download(ID, options_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), UP_TO_DATE);
  EXPECT_TRUE(file_requests().empty());
  // Declining the offer does not even create the updates folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("updates")));
}

// What lies in the updates folder before the call decides how the file is fetched.
struct PartialCase {
  const char* name;
  std::string before;          // the file's content beforehand ("" = absent)
  std::uint64_t offered_size;  // 0 = not given
  bool honour_range;
  // The Range header the file request must carry; nullopt means the whole file is asked for.
  std::optional<std::string> range_sent;
};

TEST_F(Download, ResumesOrRewritesAPartialFile) {
  // A 1000-byte prefix is resumed from byte 1000 when the size is offered, and a 200 reply to that
  // range replaces the prefix. Without a size, or with a file already at or past the size but with
  // a wrong digest, no range is sent and the whole file is fetched again.
  const std::vector<PartialCase> cases = {
      {"resume appends", installer_.substr(0, 1000), 5000, true, "bytes=1000-"},
      {"200 to a range rewrites", installer_.substr(0, 1000), 5000, false, "bytes=1000-"},
      {"size absent truncates", installer_.substr(0, 1000), 0, true, std::nullopt},
      {"as long as the size, wrong digest", installer_bytes(5000, 'z'), 5000, true, std::nullopt},
      {"longer than the size", installer_bytes(6000, 'z'), 5000, true, std::nullopt},
  };
  // Requests accumulate on the server across cases, so each case must add exactly one, and its own
  // is then the last.
  std::size_t seen = 0;
  for (const PartialCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir_.file("updates"));
    write(target(), c.before);
    {
      std::lock_guard lock(mu_);
      // Both values carry over to the next case, so every case sets both.
      size_ = c.offered_size;
      honour_range_ = c.honour_range;
    }
    auto got = check_and_download(ID, options_);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(test::read_file(target()), installer_);
    const auto files = file_requests();
    ASSERT_EQ(files.size(), seen + 1);
    EXPECT_EQ(files.back().range, c.range_sent);
    seen = files.size();
  }
}

TEST_F(Download, ReusesACompleteEarlierFileWithoutRequestingIt) {
  std::filesystem::create_directories(dir_.file("updates"));
  write(target(), installer_);
  {
    std::lock_guard lock(mu_);
    // The offer's digest is uppercased here, yet it still matches, and the offer handed back holds
    // it in the form digest_of gives.
    for (char& c : sha_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto got = check_and_download(ID, options_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->offer.sha256, digest_of(installer_));
  // A file already holding the offered digest is used as is: one update query and no file request.
  EXPECT_TRUE(file_requests().empty());
  EXPECT_EQ(server_.count("/api/v1/update"), 1u);
}

TEST_F(Download, DigestMismatchLeavesNoFile) {
  const std::string altered = installer_bytes(5000, 'q');
  {
    std::lock_guard lock(mu_);
    served_ = altered;
  }
  auto got = check_and_download(ID, options_);
  ASSERT_FALSE(got.ok());
  // The message names the offered digest and the one computed from what arrived.
  EXPECT_EQ(got.error().text(),
            "sha256 no coincide: esperado " + sha_ + ", obtenido " + digest_of(altered));
  // After a digest failure the downloaded file is removed.
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(Download, StopsAtTheOfferedSize) {
  // The server sends 300000 bytes against an offered 5000; the client stops reading at the offered
  // size.
  const std::string endless = installer_bytes(300000, 'k');
  {
    std::lock_guard lock(mu_);
    served_ = endless;
  }
  auto got = check_and_download(ID, options_);
  ASSERT_FALSE(got.ok());
  // Only the offered 5000 bytes were kept and hashed.
  EXPECT_EQ(got.error().text(), "sha256 no coincide: esperado " + sha_ + ", obtenido " +
                                    digest_of(endless.substr(0, 5000)));
  EXPECT_FALSE(std::filesystem::exists(target()));
}

// An offer without a size: the file may grow to the limit and no further.
TEST_F(Download, UnsizedInstallerPastTheLimitIsAnErrorAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::string served;
    bool size_sent;
    bool fits;
  };
  // With no size offered, max_unsized_download caps the file. 5000 bytes fit a 5000 limit exactly,
  // and 5000 against 4999 fails whether or not a Content-Length announces it. 16 MiB (16 << 20)
  // against 1 MiB (1 << 20) fails too.
  const std::vector<Case> cases = {
      {"exactly the limit", 5000, installer_, true, true},
      {"one byte over, with a length", 4999, installer_, true, false},
      {"one byte over, without a length", 4999, installer_, false, false},
      {"endless", 1 << 20, std::string(16 << 20, 'x'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no updates folder, so nothing is resumed from the previous case.
    std::filesystem::remove_all(dir_.file("updates"));
    {
      std::lock_guard lock(mu_);
      size_ = 0;
      served_ = c.served;
      size_sent_ = c.size_sent;
    }
    options_.max_unsized_download = c.limit;
    auto got = check_and_download(ID, options_);
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(test::read_file(target()), installer_);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(),
              "respuesta demasiado larga: más de " + std::to_string(c.limit) + " bytes");
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
}

TEST_F(Download, StalledTransferKeepsWhatArrivedForTheNextAttempt) {
  // A one-second stall limit against a 20-second silence after 1000 bytes: the call must fail on
  // the stall, not wait for the server.
  options_.stall_secs = 1;
  {
    std::lock_guard lock(mu_);
    stall_after_ = 1000;
  }
  const auto start = std::chrono::steady_clock::now();
  auto stalled = check_and_download(ID, options_);
  // Well inside the server's silence: the download gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().text().starts_with(offer_url_ + ": Operation too slow"))
      << stalled.error().text();
  // The 1000 bytes that did arrive stay on disk, unlike after a digest failure.
  EXPECT_EQ(test::read_file(target()), installer_.substr(0, 1000));

  {
    std::lock_guard lock(mu_);
    stall_after_.reset();
  }
  // The retry asks only for the rest, from byte 1000, and completes the file.
  auto resumed = check_and_download(ID, options_);
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_EQ(file_requests().back().range, "bytes=1000-");
  EXPECT_EQ(test::read_file(target()), installer_);
}

// A download has no overall limit: an installer that keeps arriving is fetched whole, however
// much longer than a check may last that takes.
TEST_F(Download, SteadyDripOutlastingTheCheckLimitCompletes) {
  // One second is far shorter than the roughly 2.7 s drip, so a download held to the check's
  // timeout would fail here.
  options_.check_timeout_secs = 1;
  {
    std::lock_guard lock(mu_);
    drip_file_ = true;
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = check_and_download(ID, options_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(test::read_file(target()), installer_);
  // Ten pieces with nine pauses between them: well past the limit the check had.
  EXPECT_GE(took, 9 * DRIP_EVERY);
}

TEST_F(Download, ErrorStatusKeepsWhatWasResumed) {
  std::filesystem::create_directories(dir_.file("updates"));
  write(target(), installer_.substr(0, 1000));
  {
    std::lock_guard lock(mu_);
    offer_url_ = server_.origin() + "/files/gone.exe";
  }
  auto got = check_and_download(ID, options_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), server_.origin() + "/files/gone.exe: status code 404");
  // An error status leaves the partial file untouched for a later resume.
  EXPECT_EQ(test::read_file(target()), installer_.substr(0, 1000));
}

TEST_F(Download, RefusesAFileNameThatIsNotPlainOrIsTheFoldersOwn) {
  // Parent steps, subfolders, absolute paths, "." and "..", the empty name, a backslash, an
  // embedded NUL and the names of the updates folder's own files all get the same refusal.
  for (const std::string& name :
       {std::string("../evil.exe"), std::string("sub/setup.exe"), std::string("/tmp/setup.exe"),
        std::string("."), std::string(".."), std::string(""), std::string("a\\b.exe"),
        std::string("set\0up.exe", 10), std::string("update-state.json"),
        std::string("last-install.log")}) {
    {
      std::lock_guard lock(mu_);
      // JSON escapes keep the NUL and the backslash intact in the reply.
      filename_.clear();
      for (char c : name) {
        if (c == '\0') {
          filename_ += "\\u0000";
        } else if (c == '\\') {
          filename_ += "\\\\";
        } else {
          filename_ += c;
        }
      }
    }
    auto got = check_and_download(ID, options_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(),
              "nombre de fichero de la actualización no válido: debe ser un nombre simple, sin "
              "carpetas");
  }
  // The name is refused before any file is requested or the updates folder is created, and nothing
  // is written outside it.
  EXPECT_TRUE(file_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("updates")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("evil.exe")));
}

TEST_F(Download, FollowsHttpsRedirectsOnly) {
  {
    std::lock_guard lock(mu_);
    // A redirect from one HTTPS path to another on the same server is followed.
    offer_url_ = server_.origin() + "/files/moved";
    redirect_to_ = server_.origin() + "/files/setup.exe";
  }
  auto moved = check_and_download(ID, options_);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(test::read_file(target()), installer_);
  std::filesystem::remove(target());

  write(dir_.file("secret"), installer_);
  // plain listens without TLS; an http URL to it is refused both as a redirect target and as the
  // offered URL itself.
  test::Listener plain;
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/setup.exe";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {server_.origin() + "/files/moved", "file://" + dir_.file("secret")},
      {server_.origin() + "/files/moved", plain_url},
      {plain_url, ""},
  };
  for (const auto& [url, location] : refused) {
    SCOPED_TRACE(url + " -> " + location);
    {
      std::lock_guard lock(mu_);
      offer_url_ = url;
      redirect_to_ = location;
    }
    auto got = check_and_download(ID, options_);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text().find("not supported"), std::string::npos) << got.error().text();
    EXPECT_NE(test::read_file(target()), installer_);
  }
  // The listener saw no connection, so the plain URLs were refused before anything was sent.
  EXPECT_EQ(plain.receive_one(), "<no connection>");
}

}  // namespace
}  // namespace tarvellon
