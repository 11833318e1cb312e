// The exit path and the update task reaching for the same waiting update at once.
#include <gtest/gtest.h>

#include <string>

#include "host/runtime.hpp"
#include "updater/update_install.hpp"
#include "updater/update_task.hpp"
#include "updater_fixture.hpp"

namespace tarvellon {
namespace {

class InstallRace : public test::UpdaterFixture {};

TEST_F(InstallRace, ExactlyOneOfExitPathAndTaskTakesTheUpdate) {
  use_updater_options(options_);
  // A task that lost the race checks at once and downloads the offer again; with the window
  // shown that non-mandatory copy only waits.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    place_pending("1.2.0", true);
    UPDATE_INSTALL_ID.set("00112233445566778899aabbccddeeff");
    exit_code_->store(-1);
    marker_ = "test: round " + std::to_string(round);
    app_log(marker_);
    const std::size_t runs_before = installer_runs();
    {
      Runtime rt;
      spawn(rt.executor(),
            updater_task(SharedPageState::create(EventBus::make(EVENT_BUS_CAPACITY).first),
                         options_));
      apply_pending_update_at_exit();
      const std::size_t reads_after_exit_path = clock_->reads.load();
      // Either the task launched (and would end the process) or it found the slot empty and
      // went on ticking.
      ASSERT_TRUE(test::wait_until([&] {
        return exit_code_->load() != -1 || clock_->reads.load() >= reads_after_exit_path + 3;
      }));
    }
    // One re-confirmation, one launch; the task ends the process only when it was the one.
    std::size_t launches = 0;
    bool task_launched = false;
    for (const auto& line : new_log()) {
      launches += line == "update: lanzando instalador de 1.2.0" ? 1u : 0u;
      task_launched |= line == "update: instalador lanzado (inactivo); saliendo para actualizar";
    }
    EXPECT_EQ(launches, 1u);
    EXPECT_EQ(exit_code_->load(), task_launched ? 0 : -1);
    ASSERT_TRUE(test::wait_until([&] { return installer_runs() >= runs_before + 1; }));
    EXPECT_EQ(installer_runs(), runs_before + 1);
  }
}

}  // namespace
}  // namespace tarvellon
