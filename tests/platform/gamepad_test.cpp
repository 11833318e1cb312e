/*
 * Checks the error texts of the evdev gamepad source, for opening a missing node and for settings
 * a device cannot take; each text names the node's path.
 */
#include "platform/gamepad.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tarvellon::platform {
namespace {

TEST(EvdevGamepad, OpenFailureCarriesThePathAndTheSystemText) {
  auto source = system_gamepads();
  auto pad = source->open("/nonexistent/event0");
  ASSERT_FALSE(pad.ok());
  EXPECT_EQ(pad.error().text(), "no se pudo abrir /nonexistent/event0: No such file or directory");
}

TEST(EvdevGamepad, SettingsThatTheDeviceCannotTakeFailWithPlatformTexts) {
  // A node that opens but is no input device: nothing reaches a real controller.
  test::TempDir dir;
  const std::string path = dir.file("event0");
  // An empty regular file opens like a node, but EVIOCSFF on it fails.
  std::ofstream(path) << "";
  auto source = system_gamepads();
  auto pad = source->open(path);
  ASSERT_TRUE(pad.ok()) << pad.error().text();

  // A nonzero third or fourth field is refused with the trigger-motor text, while a nonzero first
  // field reaches EVIOCSFF, which fails with the system's text for an inappropriate ioctl.
  struct Case {
    GamepadVibration v;
    std::string want;
  } cases[] = {
      // Stopping before anything was played sends nothing.
      {{0, 0, 0, 0}, "ok"},
      {{0, 0, 0.5, 0}, "los motores de gatillo no tienen equivalente en evdev (" + path + ")"},
      {{0, 0, 0, 1}, "los motores de gatillo no tienen equivalente en evdev (" + path + ")"},
      {{1, 0, 0, 0}, "EVIOCSFF en " + path + ": Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    Status s = (*pad)->set_vibration(c.v);
    EXPECT_EQ(s ? std::string("ok") : s.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tarvellon::platform
