/*
 * Tests local_vibration_with, which looks for a gamepad, plays a named pattern on one motor and
 * stops the motor afterwards, even when a step fails. It runs against a fake GamepadSource and a
 * sleep that only notes its length. The fake's vibration settings and the sleeps share one
 * timeline, so each case compares the exact sequence of settings and waits. The last test checks
 * that the probe and run helpers call whatever LocalVibrator they receive. It also checks that
 * install_local_vibration puts local_vibration into the LOCAL_VIBRATOR slot.
 */
#include "runtime/local_vibration.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvellon {
namespace {

using namespace std::chrono_literals;

// A gamepad source whose list stays empty for a while, and whose gamepad records every setting
// in one timeline with the sleeps.
struct FakeGamepads final : platform::GamepadSource {
  struct Pad final : platform::Gamepad {
    FakeGamepads* owner;
    explicit Pad(FakeGamepads* o) : owner(o) {}
    // The setting is logged before any refusal, so a refused step still shows in the timeline. The
    // four fields print with two decimals: left motor, right motor, left trigger, right trigger.
    Status set_vibration(const platform::GamepadVibration& v) override {
      char buf[64];
      std::snprintf(buf, sizeof buf, "set %.2f %.2f %.2f %.2f", v.left_motor, v.right_motor,
                    v.left_trigger, v.right_trigger);
      owner->timeline.push_back(buf);
      if (owner->refuse_triggers && (v.left_trigger > 0 || v.right_trigger > 0))
        return Error("sin motores de gatillo");
      return Status();
    }
  };

  int empty_lists = 0;  // lists returned empty before the gamepad shows up
  std::optional<std::string> list_error;
  std::optional<std::string> open_error;
  bool refuse_triggers = false;
  // Counts every list() call, failed ones included.
  int lists = 0;
  std::vector<std::string> opened;
  std::vector<std::string> timeline;

  Result<std::vector<std::string>> list() override {
    ++lists;
    if (list_error) return Error(*list_error);
    // The first empty_lists calls return nothing; later calls return both pads.
    if (lists <= empty_lists) return std::vector<std::string>{};
    return std::vector<std::string>{"pad0", "pad1"};
  }
  Result<std::unique_ptr<platform::Gamepad>> open(const std::string& name) override {
    opened.push_back(name);
    if (open_error) return Error(*open_error);
    // Opening succeeds for any name; the tests then check that only "pad0", the first listed, was
    // opened.
    std::unique_ptr<platform::Gamepad> pad = std::make_unique<Pad>(this);
    return pad;
  }

  Status play(const std::string& motor, const std::string& pattern) {
    // No real waiting happens: the sleep only appends its length to the timeline.
    BlockingSleep sleep = [this](std::chrono::milliseconds d) {
      timeline.push_back("sleep " + std::to_string(d.count()));
    };
    return local_vibration_with(*this, sleep, motor, pattern);
  }
};

std::string outcome(const Status& s) {
  return s ? "ok" : "error: " + s.error().text();
}

const char* const NO_GAMEPAD =
    "error: Windows aún no ha activado el mando como dispositivo de juego: su driver espera el "
    "anuncio del mando. La silueta funciona porque el puente lo lee directamente";

// The patterns seen here: suave is 0.35 for 600 ms, fuerte is 1.00 for 600 ms, rafaga is 1.00 for
// 120 ms, and pulso is four 100 ms on/off cycles. "probe" opens the gamepad, sets nothing and
// ignores the pattern. An unknown motor or pattern fails only after the gamepad is opened, and
// sets nothing.
TEST(LocalVibration, PlaysPatternsOnTheFirstGamepadThenStops) {
  using T = std::vector<std::string>;
  struct Case {
    const char* motor;
    const char* pattern;
    bool refuse_triggers;
    std::string outcome;
    T timeline;
  } cases[] = {
      {"lm", "suave", false, "ok",
       T{"set 0.35 0.00 0.00 0.00", "sleep 600", "set 0.00 0.00 0.00 0.00"}},
      {"rm", "pulso", false, "ok",
       T{"set 0.00 1.00 0.00 0.00", "sleep 100", "set 0.00 0.00 0.00 0.00", "sleep 100",
         "set 0.00 1.00 0.00 0.00", "sleep 100", "set 0.00 0.00 0.00 0.00", "sleep 100",
         "set 0.00 1.00 0.00 0.00", "sleep 100", "set 0.00 0.00 0.00 0.00", "sleep 100",
         "set 0.00 1.00 0.00 0.00", "sleep 100", "set 0.00 0.00 0.00 0.00"}},
      {"rt", "rafaga", false, "ok",
       T{"set 0.00 0.00 0.00 1.00", "sleep 120", "set 0.00 0.00 0.00 0.00"}},
      {"lt", "fuerte", false, "ok",
       T{"set 0.00 0.00 1.00 0.00", "sleep 600", "set 0.00 0.00 0.00 0.00"}},
      // A platform without trigger motors fails the first step; the motor is still stopped.
      {"lt", "fuerte", true, "error: sin motores de gatillo",
       T{"set 0.00 0.00 1.00 0.00", "set 0.00 0.00 0.00 0.00"}},
      {"probe", "", false, "ok", T{}},
      {"probe", "latido", false, "ok", T{}},
      {"xx", "suave", false, "error: motor desconocido: xx", T{}},
      {"lt", "latido", false, "error: patrón desconocido: latido", T{}},
  };
  for (const auto& c : cases) {
    FakeGamepads pads;
    pads.refuse_triggers = c.refuse_triggers;
    EXPECT_EQ(outcome(pads.play(c.motor, c.pattern)), c.outcome) << c.motor << " " << c.pattern;
    EXPECT_EQ(pads.timeline, c.timeline) << c.motor << " " << c.pattern;
    EXPECT_EQ(pads.opened, std::vector<std::string>{"pad0"}) << c.motor << " " << c.pattern;
  }
}

// The list is tried at most twelve times, with a 150 ms sleep after each empty result. Eleven
// empty lists then a hit give 12 lists and 11 sleeps. Twelve or more empty lists give 12 lists, 12
// sleeps and the NO_GAMEPAD error.
TEST(LocalVibration, WaitsUpToTwelveListsForAGamepad) {
  struct Case {
    int empty_lists;
    std::string outcome;
    int lists;
    int sleeps;
  } cases[] = {
      {0, "ok", 1, 0},
      {11, "ok", 12, 11},
      {12, NO_GAMEPAD, 12, 12},
      {100, NO_GAMEPAD, 12, 12},
  };
  for (const auto& c : cases) {
    FakeGamepads pads;
    pads.empty_lists = c.empty_lists;
    EXPECT_EQ(outcome(pads.play("probe", "")), c.outcome) << c.empty_lists;
    EXPECT_EQ(pads.lists, c.lists) << c.empty_lists;
    EXPECT_EQ(pads.timeline,
              std::vector<std::string>(static_cast<std::size_t>(c.sleeps), "sleep 150"))
        << c.empty_lists;
  }
}

TEST(LocalVibration, PlatformFailuresAreReturned) {
  FakeGamepads broken_list;
  broken_list.list_error = "lista de /dev/input: Permission denied";
  EXPECT_EQ(outcome(broken_list.play("lm", "suave")),
            "error: lista de /dev/input: Permission denied");
  // A list error is returned at once, without the twelve-try wait.
  EXPECT_EQ(broken_list.lists, 1);

  FakeGamepads broken_open;
  broken_open.open_error = "no se pudo abrir pad0: Permission denied";
  EXPECT_EQ(outcome(broken_open.play("probe", "")),
            "error: no se pudo abrir pad0: Permission denied");
}

TEST(LocalVibration, InstalledVibratorIsReachedThroughTheSlot) {
  // The probe and run jobs call whatever vibrator they are given.
  std::vector<std::string> calls;
  LocalVibrator fake =
      std::make_shared<const std::function<Status(const std::string&, const std::string&)>>(
          [&calls](const std::string& motor, const std::string& pattern) -> Status {
            calls.push_back(motor + "/" + pattern);
            if (motor == "probe") return Error("sin mando");
            return Status();
          });
  EXPECT_EQ(outcome(probe_local_vibrator(fake)), "error: sin mando");
  EXPECT_EQ(outcome(run_local_vibrator(fake, "lm", "pulso")), "ok");
  EXPECT_EQ(calls, (std::vector<std::string>{"probe/", "lm/pulso"}));

  // LOCAL_VIBRATOR is process-wide, so the previous value is saved here and restored at the end.
  LocalVibrator before = LOCAL_VIBRATOR.get();
  install_local_vibration();
  LocalVibrator installed = LOCAL_VIBRATOR.get();
  ASSERT_TRUE(installed && *installed);
  using Fn = Status (*)(const std::string&, const std::string&);
  // target only succeeds when the stored callable is exactly this function pointer type.
  const Fn* target = installed->target<Fn>();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target, &local_vibration);
  LOCAL_VIBRATOR.set(before);
}

}  // namespace
}  // namespace tarvellon
