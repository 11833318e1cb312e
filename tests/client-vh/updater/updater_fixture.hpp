// A local update service, a downloaded installer that is a small script recording how it was
// started, and the updater's parameters pointed at both, with a clock and an exit the test holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/log.hpp"
#include "host/shared_state.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "update/file_hash.hpp"
#include "updater/update_offer.hpp"
#include "updater/updater_options.hpp"

namespace tarvellon::test {

// Polls `done` until it holds or a generous limit passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The updater's clock, set by the test; counts how often it was read.
struct FakeClock {
  std::atomic<std::uint64_t> now{1'700'000'000};
  std::atomic<bool> before_1970{false};
  std::atomic<std::size_t> reads{0};
};

// What the service answers to an update request (Drip: the offer, two bytes every 0.9 s).
enum class Service { Offer, NoUpdate, Fail, Drop, Silent, Drip };

class UpdaterFixture : public ::testing::Test {
 protected:
  UpdaterFixture()
      : data_env_("LOCALAPPDATA", dir_.file("data")),
        server_([this](const HttpRequest& r) { return handle(r); }) {
    std::ofstream(dir_.file("machine-id")) << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    // The installer: records its arguments, its session, its standard input and the state file
    // as it found it, then publishes all of it at once.
    installer_ =
        "#!/bin/sh\n"
        "out='" +
        dir_.file("ran") +
        "'\n"
        "{ printf '%s\\n' \"$@\"; "
        "echo \"pid=$$ sid=$(cut -d' ' -f6 /proc/$$/stat)\"; "
        "echo \"stdin=$(readlink /proc/$$/fd/0)\"; "
        "cat '" +
        updates() +
        "/update-state.json'; echo; } > \"$out.tmp\"\n"
        "echo run >> '" +
        dir_.file("runs") +
        "'\n"
        "mv \"$out.tmp\" \"$out\"\n";
    sha_ = installer_sha();

    options_.client.base_url = server_.origin() + "/api/v1";
    options_.client.ca_file = test_pki().ca_file;
    options_.client.updates_folder = updates();
    options_.machine_id_path = dir_.file("machine-id");
    options_.first_check_delay = std::chrono::milliseconds(0);
    options_.tick = std::chrono::milliseconds(1);
    auto clock = clock_;
    options_.unix_clock = [clock]() -> std::optional<std::uint64_t> {
      clock->reads++;
      if (clock->before_1970) return std::nullopt;
      return clock->now.load();
    };
    auto exit_code = exit_code_;
    options_.exit_process = [exit_code](int code) { exit_code->store(code); };

    UPDATE_OFFER.set(std::nullopt);
    UPDATE_INSTALL_ID.set(std::nullopt);
    DEVICE_IN_USE = false;
    WINDOW_SHOWN = true;
    DEVICE_RELEASED_AT = 0;
    marker_ = "test: start of " +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app_log(marker_);
  }
  ~UpdaterFixture() override {
    UPDATE_OFFER.set(std::nullopt);
    UPDATE_INSTALL_ID.set(std::nullopt);
    DEVICE_IN_USE = false;
    WINDOW_SHOWN = true;
    DEVICE_RELEASED_AT = 0;
  }

  HttpReply handle(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    if (!r.target.starts_with("/api/v1/update")) {
      if (r.target == "/files/setup.sh") return HttpReply::file(r, installer_, true);
      return HttpReply::status_only(404);
    }
    switch (service_) {
      case Service::NoUpdate:
        return HttpReply::json(R"({"update_available":false})");
      case Service::Fail:
        return HttpReply::status_only(500);
      case Service::Drop:
        return HttpReply::dropped();
      case Service::Silent:
        return HttpReply::silent_for(silence_);
      case Service::Offer:
      case Service::Drip:
        break;
    }
    HttpReply offer = HttpReply::json(
        R"({"update_available":true,"version":")" + offered_version_ + R"(","url":")" +
        server_.origin() + R"(/files/setup.sh","sha256":")" + sha_ +
        R"(","filename":"setup.sh","mandatory":)" + (offered_mandatory_ ? "true" : "false") + "}");
    if (service_ != Service::Drip) return offer;
    // Trailing blanks keep it valid while it takes over two minutes to arrive.
    offer.body.append(120, ' ');
    return HttpReply::drip(std::move(offer));
  }

  std::string updates() const { return dir_.file("updates"); }
  std::string installer_path() const { return updates() + "/setup.sh"; }
  std::string installer_sha() const {
    TempDir d;
    std::ofstream(d.file("x"), std::ios::binary) << installer_;
    return *file_sha256_hex(d.file("x"));
  }

  // Replaces the installer the service offers and place_pending writes.
  void use_installer(std::string content) {
    std::lock_guard lock(mu_);
    installer_ = std::move(content);
    sha_ = installer_sha();
  }

  // A verified download of `version` waiting in UPDATE_OFFER.
  PendingUpdate place_pending(const std::string& version, bool mandatory) {
    std::filesystem::create_directories(updates());
    std::ofstream(installer_path(), std::ios::binary | std::ios::trunc) << installer_;
    PendingUpdate p;
    p.offer =
        UpdateOffer{version, "setup.sh", server_.origin() + "/files/setup.sh", sha_, std::nullopt,
                    0,       mandatory};
    p.installer_path = installer_path();
    UPDATE_OFFER.set(p);
    return p;
  }

  void set_service(Service s, std::string version = "1.2.0", bool mandatory = false) {
    std::lock_guard lock(mu_);
    service_ = s;
    offered_version_ = std::move(version);
    offered_mandatory_ = mandatory;
  }

  // The log lines written since the last marker, without their time stamps.
  std::vector<std::string> new_log() const {
    const std::vector<std::string> all = recent_log();
    std::vector<std::string> out;
    bool after = false;
    for (const std::string& line : all) {
      const std::string text = line.substr(14);
      if (after) out.push_back(text);
      if (text == marker_) {
        after = true;
        out.clear();
      }
    }
    EXPECT_TRUE(after) << "the start marker left the recent log";
    return out;
  }
  std::size_t checks() const { return server_.count("/api/v1/update"); }
  // What the installer recorded once it ran; empty until then.
  std::string installer_record() const { return read_file(dir_.file("ran")); }
  std::size_t installer_runs() const {
    const std::string runs = read_file(dir_.file("runs"));
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
  // The installer's arguments as it records them, one a line.
  std::string expected_switches() const {
    return "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n/LOG=" + updates() +
           "/last-install.log\n";
  }

  TempDir dir_;
  ScopedEnv data_env_;
  std::mutex mu_;
  std::string installer_;
  std::string sha_;
  Service service_ = Service::Offer;
  std::string offered_version_ = "1.2.0";
  bool offered_mandatory_ = false;
  // How long a Silent service holds the connection without a word.
  std::chrono::milliseconds silence_ = std::chrono::seconds(20);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  HttpsTestServer server_;
  std::shared_ptr<std::atomic<int>> exit_code_ = std::make_shared<std::atomic<int>>(-1);
  UpdaterOptions options_;
  std::string marker_;
};

}  // namespace tarvellon::test
