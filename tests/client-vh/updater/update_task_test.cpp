// updater_task on a real runtime with its waits shortened to milliseconds.
#include "updater/update_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/runtime.hpp"
#include "updater/update_install.hpp"
#include "updater_fixture.hpp"

namespace tarvellon {
namespace {

class UpdaterTask : public test::UpdaterFixture {
 protected:
  // Starts the task on a fresh runtime; the runtime ends with the test body's scope.
  std::unique_ptr<Runtime> start() {
    auto rt = std::make_unique<Runtime>();
    spawn(
        rt->executor(),
        updater_task(SharedPageState::create(EventBus::make(EVENT_BUS_CAPACITY).first), options_));
    return rt;
  }
  std::size_t clock_reads() const { return clock_->reads.load(); }
  // Lets the task run `ticks` more ticks (each tick with an identifier reads the clock).
  void let_ticks_pass(std::size_t ticks) {
    const std::size_t until = clock_reads() + ticks;
    ASSERT_TRUE(test::wait_until([&] { return clock_reads() >= until; }));
  }
  bool has_line_with(const std::string& text) const {
    for (const auto& l : new_log()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(UpdaterInterval, JitterFromTheClock) {
  const UpdaterOptions o;
  EXPECT_EQ(check_interval_secs(std::nullopt, o), 3300u);
  EXPECT_EQ(check_interval_secs(0, o), 3300u);
  EXPECT_EQ(check_interval_secs(1, o), 3300u + 263u);
  EXPECT_EQ(check_interval_secs(2, o), 3300u + 526u);
  // The product wraps at 64 bits before the modulus.
  EXPECT_EQ(check_interval_secs(18446744073709551615u, o),
            3300u + (18446744073709551615u * 2654435761u) % 601u);
  for (std::uint64_t t = 1'700'000'000; t < 1'700'010'000; t += 7) {
    const std::uint64_t i = check_interval_secs(t, o);
    ASSERT_GE(i, 3300u);
    ASSERT_LE(i, 3900u);
  }
}

TEST_F(UpdaterTask, StartReportFromTheStateFile) {
  struct Case {
    std::optional<std::string> state;  // nullopt: no file
    std::optional<std::string> line;   // the report line expected, if any
    bool deleted;
  };
  const std::string ok = "update: actualización anterior aplicada correctamente (ahora 1.0.0)";
  const std::string not_up =
      "update: un intento de actualización NO subió la versión (sigo en 1.0.0); se reintentará";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {R"({"from":"0.9.0","to":"1.0.0","at":1})", ok, true},
      {R"({"from":"1.0.0","to":"1.2.0","at":1})", not_up, true},
      {R"({"from":"0.9.0", "to": "1.0.0"})", not_up, true},  // a plain text search, not JSON
      {"\"to\":\"1.0.0\" \xFF", std::nullopt, false},
  };
  set_service(test::Service::NoUpdate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.value_or("<none>"));
    const std::string state_file = updates() + "/update-state.json";
    std::filesystem::create_directories(updates());
    std::filesystem::remove(state_file);
    if (c.state) std::ofstream(state_file, std::ios::binary) << *c.state;
    const std::size_t before = checks();
    {
      auto rt = start();
      // The first check comes right after the report.
      ASSERT_TRUE(test::wait_until([&] { return checks() > before; }));
    }
    std::vector<std::string> report;
    for (const auto& l : new_log()) {
      if (l.starts_with("update: ")) report.push_back(l);
    }
    if (c.line) {
      EXPECT_EQ(report, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(report.empty());
    }
    EXPECT_EQ(std::filesystem::exists(state_file), !c.deleted);
    marker_ = "test: next case";
    app_log(marker_);
  }
}

TEST_F(UpdaterTask, FirstCheckWaitsForTheFirstDelay) {
  options_.first_check_delay = std::chrono::hours(1);
  std::filesystem::create_directories(updates());
  std::ofstream(updates() + "/update-state.json") << R"({"to":"1.0.0"})";
  auto rt = start();
  ASSERT_TRUE(test::wait_until([&] { return has_line_with("aplicada correctamente"); }));
  // Give the task time to go wrong; on a slow machine this only proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(checks(), 0u);
  EXPECT_FALSE(UPDATE_INSTALL_ID.get().has_value());
}

TEST_F(UpdaterTask, AfterAFailedCheckTheNextComesOnlyAfterTheInterval) {
  clock_->now = 0;  // interval exactly 3300 s: 55 ticks of 60 s
  set_service(test::Service::Fail);
  auto rt = start();
  ASSERT_TRUE(test::wait_until([&] { return checks() >= 3; }));
  rt.reset();
  const auto reads = clock_reads_at_checks();
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[1] - reads[0], 55u);
  EXPECT_EQ(reads[2] - reads[1], 55u);
  EXPECT_TRUE(
      has_line_with("update: comprobación fallida (se reintenta luego): " + server_.origin() +
                    "/api/v1/update?platform=linux&version=1.0.0"
                    "&install_id="));
  EXPECT_EQ(UPDATE_INSTALL_ID.get()->size(), 32u);
}

TEST_F(UpdaterTask, UpToDateLogsNothingAndADownloadWaitsInTheSlot) {
  set_service(test::Service::NoUpdate);
  auto rt = start();
  ASSERT_TRUE(test::wait_until([&] { return checks() >= 1; }));
  let_ticks_pass(3);
  for (const auto& l : new_log()) EXPECT_FALSE(l.starts_with("update: ")) << l;

  // The next due check downloads; the window is shown, so the update waits.
  set_service(test::Service::Offer, "1.2.0", false);
  ASSERT_TRUE(test::wait_until([&] { return UPDATE_OFFER.get().has_value(); }));
  EXPECT_EQ(UPDATE_OFFER.get()->installer_path, installer_path());
  EXPECT_TRUE(
      has_line_with("update: 1.2.0 descargada y verificada; se aplicará al cerrar o en bandeja"));
  // A waiting update is not fetched again at the following due check.
  const std::size_t checks_then = checks();
  let_ticks_pass(130);
  EXPECT_EQ(checks(), checks_then);
  EXPECT_EQ(exit_code_->load(), -1);
}

struct GateCase {
  const char* name;
  bool mandatory;
  bool window_shown;
  bool in_use;
  std::int64_t released_ago;  // seconds before the clock's time (negative: after it)
  bool installs;
};

TEST_F(UpdaterTask, InstallGate) {
  const std::vector<GateCase> cases = {
      {"mandatory while shown", true, true, false, 0, true},
      {"mandatory while in use", true, false, true, 1000, false},
      {"released 119 s ago", false, false, false, 119, false},
      {"released 120 s ago", false, false, false, 120, true},
      {"window shown", false, true, false, 100000, false},
      {"released later than now", false, false, false, -500, false},
      {"in use, window hidden", false, false, true, 100000, false},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_service(test::Service::Offer, "1.2.0", c.mandatory);
    place_pending("1.2.0", c.mandatory);
    exit_code_->store(-1);
    WINDOW_SHOWN = c.window_shown;
    DEVICE_IN_USE = c.in_use;
    DEVICE_RELEASED_AT =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(clock_->now.load()) - c.released_ago);
    const std::size_t runs_before = installer_runs();
    {
      auto rt = start();
      if (c.installs) {
        ASSERT_TRUE(test::wait_until([&] { return exit_code_->load() != -1; }));
        EXPECT_EQ(exit_code_->load(), 0);
        EXPECT_TRUE(
            has_line_with("update: instalador lanzado (inactivo); saliendo para actualizar"));
        ASSERT_TRUE(test::wait_until([&] { return installer_runs() == runs_before + 1; }));
      } else {
        let_ticks_pass(20);
        EXPECT_EQ(exit_code_->load(), -1);
        EXPECT_TRUE(UPDATE_OFFER.get().has_value());
        EXPECT_EQ(installer_runs(), runs_before);
      }
    }
    UPDATE_OFFER.set(std::nullopt);
  }
}

TEST_F(UpdaterTask, NonMandatoryInstallsOnceTheControllerHasRestedLongEnough) {
  WINDOW_SHOWN = false;
  DEVICE_RELEASED_AT = clock_->now.load() - 100;
  place_pending("1.2.0", false);
  auto rt = start();
  let_ticks_pass(20);
  EXPECT_EQ(exit_code_->load(), -1);
  clock_->now += 20;
  ASSERT_TRUE(test::wait_until([&] { return exit_code_->load() == 0; }));
  EXPECT_EQ(test::read_file(updates() + "/update-state.json"),
            R"({"from":"1.0.0","to":"1.2.0","at":)" + std::to_string(clock_->now.load()) + "}");
}

TEST_F(UpdaterTask, MandatoryInstallerThatCannotStartIsRetriedOnlyAtTheNextCheck) {
  clock_->now = 0;  // interval exactly 3300 s: 55 ticks of 60 s
  use_installer("#!/no/such/interpreter\n");
  set_service(test::Service::Offer, "1.2.0", true);
  const std::string failed = "update: no se pudo iniciar el instalador: No such file or directory";
  auto failures = [&] {
    std::size_t n = 0;
    for (const auto& l : new_log()) n += l == failed ? 1u : 0u;
    return n;
  };
  auto rt = start();
  // The check downloads, the gate is open (mandatory), the start fails; the task goes on to the
  // next check, which finds the file by its digest and offers it once more.
  ASSERT_TRUE(test::wait_until([&] { return failures() == 2; }));
  rt.reset();
  EXPECT_EQ(failures(), 2u);
  EXPECT_EQ(exit_code_->load(), -1);
  EXPECT_FALSE(has_line_with("saliendo para actualizar"));
  EXPECT_EQ(server_.count("/files/"), 1u);
  // Check and re-confirmation in one tick, then nothing until the interval has passed: 55
  // ticks, and one reading for the state file's time stamp.
  const auto reads = clock_reads_at_checks();
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1], reads[0]);
  EXPECT_EQ(reads[2] - reads[1], 55u + 1u);
  EXPECT_EQ(reads[3], reads[2]);
}

TEST_F(UpdaterTask, NoIdentifierNoCheckNoInstall) {
  std::filesystem::remove(dir_.file("machine-id"));
  place_pending("1.2.0", true);
  auto rt = start();
  // Give the task time for many ticks; on a slow machine this only proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(checks(), 0u);
  EXPECT_EQ(clock_reads(), 0u);
  EXPECT_FALSE(UPDATE_INSTALL_ID.get().has_value());
  EXPECT_EQ(exit_code_->load(), -1);
  EXPECT_TRUE(new_log().empty());
  // Once a machine id exists the next tick uses it.
  std::ofstream(dir_.file("machine-id")) << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
  ASSERT_TRUE(test::wait_until([&] { return exit_code_->load() == 0; }));
  EXPECT_TRUE(UPDATE_INSTALL_ID.get().has_value());
}

}  // namespace
}  // namespace tarvellon
