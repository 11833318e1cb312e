// Quitting with a downloaded update waiting while the update service has gone silent or only
// drips: the window's handler of the user's quit, the real exit path (re-confirmation over HTTPS)
// and the program's own time limits. The program cannot be pointed at a local update service, so
// the quit runs here in the test process, from the user's command to the end of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <tuple>

#include "client-vh/updater/updater_fixture.hpp"
#include "host/config.hpp"
#include "main/event_loop.hpp"
#include "updater/update_install.hpp"

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// How the service fails the re-confirmation, the limit that ends it and the HTTP client's words.
struct ServiceCase {
  const char* name;
  test::Service service;
  std::chrono::seconds limit;
  const char* cause;
};
const ServiceCase SILENT{"Silent", test::Service::Silent,
                         std::chrono::seconds(UPDATE_HTTP_TIMEOUT_SECS + UPDATE_STALL_SECS),
                         "Operation too slow"};
// Fast enough for the stall rule, so only the overall limit ends it.
const ServiceCase DRIP{"Drip", test::Service::Drip,
                       std::chrono::seconds(UPDATE_HTTP_TIMEOUT_SECS + UPDATE_CHECK_TIMEOUT_SECS),
                       "Operation timed out after"};

class QuitWithUpdateE2E
    : public test::UpdaterFixture,
      public ::testing::WithParamInterface<std::tuple<const char*, const ServiceCase*>> {};

// The page's close with close-to-tray off, and the tray's quit item.
INSTANTIATE_TEST_SUITE_P(Commands, QuitWithUpdateE2E,
                         ::testing::Combine(::testing::Values("close", "tray-exit"),
                                            ::testing::Values(&SILENT, &DRIP)),
                         [](const auto& name_of) {
                           const std::string command = std::get<0>(name_of.param);
                           return std::string(command == "close" ? "PageClose" : "TrayExit") +
                                  std::get<1>(name_of.param)->name;
                         });

TEST_P(QuitWithUpdateE2E, EndsWithinTheProgramsOwnLimitsAndKeepsTheUpdate) {
  const char* command = std::get<0>(GetParam());
  const ServiceCase* service = std::get<1>(GetParam());
  UserConfig config;
  config.close_to_tray = false;
  ASSERT_TRUE(save_config(config).ok());
  // The program's own limits, only the service and its certificate the test's.
  ASSERT_EQ(options_.client.connect_timeout_secs, UPDATE_HTTP_TIMEOUT_SECS);
  ASSERT_EQ(options_.client.stall_secs, UPDATE_STALL_SECS);
  ASSERT_EQ(options_.client.check_timeout_secs, UPDATE_CHECK_TIMEOUT_SECS);
  use_updater_options(options_);
  UPDATE_INSTALL_ID.set("00112233445566778899aabbccddeeff");
  const PendingUpdate pending = place_pending("1.2.0", false);
  // Silent for longer than the limit allows, then gone; the drip takes over two minutes: a hang
  // shows as a late end.
  silence_ = 90s;
  set_service(service->service);

  std::promise<int> exited;
  ShellOps ops;
  ops.hide_window = [] {};
  ops.window_visible = [] { return false; };
  ops.apply_pending_update = apply_pending_update_at_exit;
  ops.exit = [&exited](int code) { exited.set_value(code); };
  EventLoopHandler handler(std::move(ops), /*start_hidden=*/false);

  const auto start = std::chrono::steady_clock::now();
  std::future<void> quit = std::async(std::launch::async, [&] { handler.on_user_event(command); });
  std::future<int> code = exited.get_future();
  const bool in_time = code.wait_for(service->limit + 5s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  quit.wait();
  ASSERT_TRUE(in_time) << "the quit was still blocked after "
                       << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_EQ(code.get(), 0);
  // The update waits for the next start, its file in place, and the log says why.
  EXPECT_EQ(UPDATE_OFFER.get(), pending);
  EXPECT_TRUE(std::filesystem::exists(pending.installer_path));
  EXPECT_TRUE(new_log().back().starts_with(
      "update: no se pudo re-confirmar 1.2.0, se pospone: " + server_.origin() +
      "/api/v1/update?platform=linux&version=1.0.0&install_id=00112233445566778899aabbccddeeff: " +
      service->cause))
      << new_log().back();
}

}  // namespace
}  // namespace tarvellon
