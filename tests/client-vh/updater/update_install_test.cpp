// Installing a waiting update: re-confirmation, re-hash, the state file and the installer.
#include "updater/update_install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/install_id.hpp"
#include "updater_fixture.hpp"

namespace tarvellon {
namespace {

// The identifier handed to every apply_pending_update call; ExitPathNeedsAStoredIdentifier later
// expects it as the install_id of the re-confirmation request.
const std::string ID = "00112233445566778899aabbccddeeff";

class Install : public test::UpdaterFixture {};

// Each case leaves the waiting 1.2.0 unoffered: another version, "1.2.00" (so only the exact
// version text counts as the same offer), or no update at all.
TEST_F(Install, WithdrawnVersionIsDiscardedWithItsFile) {
  struct Case {
    test::Service service;
    std::string offered;
  };
  for (const Case& c : {Case{test::Service::Offer, "1.2.1"}, Case{test::Service::Offer, "1.2.00"},
                        Case{test::Service::NoUpdate, ""}}) {
    SCOPED_TRACE(c.offered);
    place_pending("1.2.0", false);
    set_service(c.service, c.offered);
    // A withdrawn update returns false, empties the slot and deletes its file, and the installer
    // never runs nor is the state file written.
    EXPECT_FALSE(apply_pending_update(ID, options_));
    EXPECT_FALSE(UPDATE_OFFER.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(installer_path()));
    EXPECT_EQ(new_log().back(),
              "update: 1.2.0 ya no se ofrece (apagada); descartada, no se instala");
  }
  EXPECT_EQ(installer_runs(), 0u);
  EXPECT_FALSE(std::filesystem::exists(updates() + "/update-state.json"));
}

// Appending a line and removing the file both make the re-hash fail; either way the slot is
// cleared and the path no longer exists.
TEST_F(Install, FileChangedOrGoneOnDiskIsDiscarded) {
  for (bool vanish : {false, true}) {
    SCOPED_TRACE(vanish ? "gone" : "altered");
    place_pending("1.2.0", false);
    if (vanish) {
      std::filesystem::remove(installer_path());
    } else {
      std::ofstream(installer_path(), std::ios::app) << "\necho tampered\n";
    }
    EXPECT_FALSE(apply_pending_update(ID, options_));
    EXPECT_FALSE(UPDATE_OFFER.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(installer_path()));
    EXPECT_EQ(new_log().back(), "update: el fichero descargado ya no verifica; descartado");
  }
  EXPECT_EQ(installer_runs(), 0u);
}

TEST_F(Install, FailedReconfirmationKeepsTheUpdateAndItsFile) {
  // A one-second stall limit lets the Silent case give up well before the service's 20 s, which
  // the timing check below relies on.
  options_.client.stall_secs = 1;
  struct Case {
    test::Service service;
    std::string cause;  // the start of the HTTP client's text after the address
  };
  for (const Case& c : {Case{test::Service::Fail, "status code 500"},
                        Case{test::Service::Drop, "Empty reply from server"},
                        Case{test::Service::Silent, "Operation too slow"}}) {
    SCOPED_TRACE(c.cause);
    // Kept to compare with the slot afterwards: a failed re-confirmation must leave the very same
    // pending update in place.
    const PendingUpdate pending = place_pending("1.2.0", true);
    set_service(c.service);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(apply_pending_update(ID, options_));
    // Well inside the silent service's 20 s: the check gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(UPDATE_OFFER.get(), pending);
    EXPECT_TRUE(std::filesystem::exists(installer_path()));
    // The log line carries the full request address, then the HTTP client's own error text, of
    // which only the start is matched.
    EXPECT_TRUE(new_log().back().starts_with(
        "update: no se pudo re-confirmar 1.2.0, se pospone: " + server_.origin() +
        "/api/v1/update?platform=linux&version=1.0.0&install_id=" + ID + ": " + c.cause))
        << new_log().back();
  }
  EXPECT_EQ(installer_runs(), 0u);
}

TEST_F(Install, InstallerThatCannotStartIsReportedAndDropped) {
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  };
  // Without a program header the start fails with the exec-format text; a header naming a missing
  // interpreter fails with the no-such-file text.
  const std::vector<Case> cases = {
      {"not a program", "plain words, no program header\n", "Exec format error"},
      {"interpreter missing", "#!/no/such/interpreter\n", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_installer(c.content);
    place_pending("1.2.0", true);
    EXPECT_FALSE(apply_pending_update(ID, options_));
    const std::vector<std::string> log = new_log();
    ASSERT_GE(log.size(), 2u);
    // The launch line comes before the failure line, so the failure happens after the attempt is
    // announced.
    EXPECT_EQ(log[log.size() - 2], "update: lanzando instalador de 1.2.0");
    EXPECT_EQ(log.back(), "update: no se pudo iniciar el instalador: " + c.reason);
    // Not put back: only the next check offers the same file again.
    EXPECT_FALSE(UPDATE_OFFER.get().has_value());
    EXPECT_TRUE(std::filesystem::exists(installer_path()));
    // Nothing was installed, so the next start has no attempt to report.
    EXPECT_FALSE(std::filesystem::exists(updates() + "/update-state.json"));
  }
}

// With nothing waiting, no check is made and nothing is logged.
TEST_F(Install, EmptySlotDoesNothing) {
  EXPECT_FALSE(apply_pending_update(ID, options_));
  EXPECT_EQ(checks(), 0u);
  EXPECT_TRUE(new_log().empty());
}

TEST_F(Install, SuccessRecordsTheAttemptThenStartsTheInstallerDetached) {
  place_pending("1.2.0", false);
  // This clock value becomes the "at" field of the state file checked below.
  clock_->now = 1'765'000'000;
  ASSERT_TRUE(apply_pending_update(ID, options_));
  EXPECT_FALSE(UPDATE_OFFER.get().has_value());
  EXPECT_EQ(new_log().back(), "update: lanzando instalador de 1.2.0");
  EXPECT_EQ(checks(), 1u);

  // The installer runs detached, so its record is polled rather than read at once.
  ASSERT_TRUE(test::wait_until([&] { return !installer_record().empty(); }));
  const std::string state = R"({"from":"1.0.0","to":"1.2.0","at":1765000000})";
  EXPECT_EQ(test::read_file(updates() + "/update-state.json"), state);
  const std::string record = installer_record();
  // Arguments, then its own session and /dev/null as input, then the state file it found.
  ASSERT_TRUE(record.starts_with(expected_switches())) << record;
  // The line right after the switches, e.g. "pid=4321 sid=4321"; equal pid and sid show the
  // installer leads its own session.
  const std::string pid_line =
      record.substr(expected_switches().size(),
                    record.find('\n', expected_switches().size()) - expected_switches().size());
  // Skips the four characters of "pid=" and stops at the first space, giving "4321" in that
  // example.
  const std::string pid = pid_line.substr(4, pid_line.find(' ') - 4);
  EXPECT_EQ(pid_line, "pid=" + pid + " sid=" + pid);
  // The state file's content right after the stdin line shows it was written before the installer
  // started.
  EXPECT_NE(record.find("stdin=/dev/null\n" + state), std::string::npos) << record;
  EXPECT_EQ(installer_runs(), 1u);
}

TEST_F(Install, StateFileAtZeroBefore1970AndFolderCreated) {
  // A clock before 1970 is written as "at":0.
  clock_->before_1970 = true;
  write_update_state("2.0.0", options_);
  EXPECT_EQ(test::read_file(updates() + "/update-state.json"),
            R"({"from":"1.0.0","to":"2.0.0","at":0})");
}

// Without a stored identifier the exit path makes no check and leaves the update waiting; once one
// is set, a single check carries it and the installer starts.
TEST_F(Install, ExitPathNeedsAStoredIdentifier) {
  use_updater_options(options_);
  place_pending("1.2.0", false);
  apply_pending_update_at_exit();
  EXPECT_EQ(checks(), 0u);
  EXPECT_TRUE(UPDATE_OFFER.get().has_value());

  UPDATE_INSTALL_ID.set(ID);
  apply_pending_update_at_exit();
  EXPECT_EQ(checks(), 1u);
  EXPECT_FALSE(UPDATE_OFFER.get().has_value());
  EXPECT_NE(server_.requests().back().target.find("install_id=" + ID), std::string::npos);
  ASSERT_TRUE(test::wait_until([&] { return !installer_record().empty(); }));
  EXPECT_TRUE(installer_record().starts_with(expected_switches()));
}

TEST(InstallationId, KeyedDigestOfTheMachineId) {
  test::TempDir dir;
  // Each call rewrites the machine-id file and derives the identifier from it.
  auto id_of = [&](const std::string& content) {
    std::ofstream(dir.file("machine-id"), std::ios::trunc) << content;
    return installation_id(dir.file("machine-id"));
  };
  const auto a = id_of("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // The result must not contain the raw machine id's leading characters.
  EXPECT_EQ(a->find("3d1219c7"), std::string::npos);
  // A trailing newline does not change the result, while one changed character does; empty,
  // newline-only or missing files give no identifier.
  EXPECT_EQ(id_of("3d1219c7c4c5404aaa1f6d2a48adfda4"), a);
  EXPECT_NE(id_of("3d1219c7c4c5404aaa1f6d2a48adfda5\n"), a);
  EXPECT_EQ(id_of(""), std::nullopt);
  EXPECT_EQ(id_of("\n"), std::nullopt);
  EXPECT_EQ(installation_id(dir.file("missing")), std::nullopt);
}

}  // namespace
}  // namespace tarvellon
