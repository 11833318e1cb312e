// updater_task on a real runtime, its first wait shortened and its ticks stepped by the test.
#include "updater/update_task.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/locked.hpp"
#include "host/runtime.hpp"
#include "updater/update_install.hpp"
#include "updater_fixture.hpp"

namespace tarvellon {
namespace {

// Decides when the task's next tick comes: the task parks at every tick until the test lets it
// through, so the test looks at the state between two ticks, however slow the machine.
class TickGate {
 public:
  // The task's side, on a blocking-pool thread: waits to be let through (or for the gate to open
  // for good).
  void park() {
    std::unique_lock lock(mu_);
    ++parked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || released_ >= parked_; });
  }
  // Waits until the task has done its round and parks at the next tick.
  [[nodiscard]] bool wait_parked() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return parked_ > released_; });
  }
  // Once the task is parked, lets one tick pass without waiting for the round it starts.
  [[nodiscard]] bool release() {
    if (!wait_parked()) return false;
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
    return true;
  }
  // One tick passes and its round is done.
  [[nodiscard]] bool step() { return release() && wait_parked(); }
  // Lets the task run freely (for the runtime's end).
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t parked_ = 0;
  std::size_t released_ = 0;
  bool open_ = false;
};

asio::awaitable<void> park_at(std::shared_ptr<TickGate> gate) {
  auto park = [gate] { gate->park(); };
  co_await run_blocking(std::move(park));
}

// The task's runtime; the gate opens first, so that a parked tick does not hold the pool's end.
struct TaskRun {
  ~TaskRun() { gate->open(); }
  std::shared_ptr<TickGate> gate;
  Runtime rt;
};

class UpdaterTask : public test::UpdaterFixture {
 protected:
  // Starts the task on a fresh runtime with its ticks stepped by ticks_; the runtime ends with the
  // returned value.
  std::unique_ptr<TaskRun> start() {
    ticks_ = std::make_shared<TickGate>();
    options_.wait_tick = [gate = ticks_] { return park_at(gate); };
    auto run = std::make_unique<TaskRun>();
    run->gate = ticks_;
    spawn(
        run->rt.executor(),
        updater_task(SharedPageState::create(EventBus::make(EVENT_BUS_CAPACITY).first), options_));
    return run;
  }
  std::size_t clock_reads() const { return clock_->reads.load(); }
  // Lets `ticks` ticks pass, each round done.
  void let_ticks_pass(std::size_t ticks) {
    for (std::size_t i = 0; i < ticks; ++i) ASSERT_TRUE(ticks_->step()) << "tick " << i;
  }
  bool has_line_with(const std::string& text) const {
    for (const auto& l : new_log()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<TickGate> ticks_;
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
      // The first check comes right after the report, before the first tick.
      ASSERT_TRUE(ticks_->wait_parked());
      EXPECT_EQ(checks(), before + 1);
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
  ASSERT_TRUE(ticks_->wait_parked());
  EXPECT_EQ(checks(), 1u);
  for (std::size_t done = 1; done <= 2; ++done) {
    SCOPED_TRACE(done);
    let_ticks_pass(54);
    EXPECT_EQ(checks(), done);
    let_ticks_pass(1);
    EXPECT_EQ(checks(), done + 1);
  }
  EXPECT_TRUE(
      has_line_with("update: comprobación fallida (se reintenta luego): " + server_.origin() +
                    "/api/v1/update?platform=linux&version=1.0.0"
                    "&install_id="));
  EXPECT_EQ(UPDATE_INSTALL_ID.get()->size(), 32u);
}

TEST_F(UpdaterTask, UpToDateLogsNothingAndADownloadWaitsInTheSlot) {
  clock_->now = 0;  // interval exactly 3300 s: 55 ticks of 60 s
  set_service(test::Service::NoUpdate);
  auto rt = start();
  ASSERT_TRUE(ticks_->wait_parked());
  EXPECT_EQ(checks(), 1u);
  let_ticks_pass(3);
  for (const auto& l : new_log()) EXPECT_FALSE(l.starts_with("update: ")) << l;

  // The next due check downloads; the window is shown, so the update waits.
  set_service(test::Service::Offer, "1.2.0", false);
  let_ticks_pass(52);
  EXPECT_EQ(checks(), 2u);
  ASSERT_TRUE(UPDATE_OFFER.get().has_value());
  EXPECT_EQ(UPDATE_OFFER.get()->installer_path, installer_path());
  EXPECT_TRUE(
      has_line_with("update: 1.2.0 descargada y verificada; se aplicará al cerrar o en bandeja"));
  // A waiting update is not fetched again at the following due checks.
  let_ticks_pass(130);
  EXPECT_EQ(checks(), 2u);
  EXPECT_EQ(server_.count("/files/"), 1u);
  EXPECT_TRUE(UPDATE_OFFER.get().has_value());
  EXPECT_EQ(exit_code_->load(), -1);
}

TEST_F(UpdaterTask, ADownloadIsPendingWhenItsLineIsWritten) {
  set_service(test::Service::Offer, "1.2.0", false);
  // What a quit at the moment of each line would find waiting.
  auto seen = std::make_shared<Locked<std::vector<std::string>>>();
  options_.log = [seen](std::string line) {
    const std::optional<PendingUpdate> pending = UPDATE_OFFER.get();
    seen->with([&](auto& lines) {
      lines.push_back(line + (pending ? " | pendiente " + pending->offer.version : " | nada"));
    });
    app_log(std::move(line));
  };
  auto rt = start();
  ASSERT_TRUE(ticks_->wait_parked());
  EXPECT_EQ(seen->get(),
            std::vector<std::string>{"update: 1.2.0 descargada y verificada; se aplicará al "
                                     "cerrar o en bandeja | pendiente 1.2.0"});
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
  ASSERT_TRUE(ticks_->release());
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
  // The check downloads, the gate is open (mandatory), the re-confirmation holds and the start
  // fails, all before the first tick.
  ASSERT_TRUE(ticks_->wait_parked());
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(checks(), 2u);
  EXPECT_EQ(server_.count("/files/"), 1u);
  EXPECT_FALSE(UPDATE_OFFER.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(updates() + "/update-state.json"));
  // Not retried at every tick: nothing until the interval has passed.
  let_ticks_pass(54);
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(checks(), 2u);
  // The next check finds the file by its digest and offers it once more.
  let_ticks_pass(1);
  EXPECT_EQ(failures(), 2u);
  EXPECT_EQ(checks(), 4u);
  EXPECT_EQ(server_.count("/files/"), 1u);
  EXPECT_EQ(exit_code_->load(), -1);
  EXPECT_FALSE(has_line_with("saliendo para actualizar"));
}

TEST_F(UpdaterTask, NoIdentifierNoCheckNoInstall) {
  std::filesystem::remove(dir_.file("machine-id"));
  place_pending("1.2.0", true);
  auto rt = start();
  let_ticks_pass(20);
  EXPECT_EQ(checks(), 0u);
  EXPECT_EQ(clock_reads(), 0u);
  EXPECT_FALSE(UPDATE_INSTALL_ID.get().has_value());
  EXPECT_EQ(exit_code_->load(), -1);
  EXPECT_TRUE(new_log().empty());
  // Once a machine id exists the next tick uses it.
  std::ofstream(dir_.file("machine-id")) << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
  ASSERT_TRUE(ticks_->release());
  ASSERT_TRUE(test::wait_until([&] { return exit_code_->load() == 0; }));
  EXPECT_TRUE(UPDATE_INSTALL_ID.get().has_value());
}

}  // namespace
}  // namespace tarvellon
