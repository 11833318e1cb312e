// The simulated phone's command line and its help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "phone_sim/descriptors.hpp"

namespace tarvellon::phonesim {

inline constexpr std::uint16_t DEFAULT_PORT = 7575;
inline constexpr std::uint16_t DEFAULT_VENDOR_ID = 0x3285;
inline constexpr std::uint16_t DEFAULT_PRODUCT_ID = 0x0689;

struct DeviceSpec {
  DescriptorSet descriptors;
  std::uint16_t vendor_id = DEFAULT_VENDOR_ID;  // the ids in the device record
  std::uint16_t product_id = DEFAULT_PRODUCT_ID;
  std::string meta = "Microsoft";
  std::string name = "Controller";
};

struct Options {
  std::uint16_t port = DEFAULT_PORT;  // plain; the Noise responder listens on port + 1
  std::string server_id = "phone-sim";
  std::string server_name;  // the name in the server record; empty: the server id
  std::string state_dir;
  std::string ctl_path;  // empty: state_dir + "/ctl.sock"
  unsigned rate_hz = 250;
  std::vector<DeviceSpec> devices;  // empty: the built-in set as 3285:0689
  std::optional<std::string> pairing_code;
  std::optional<std::uint8_t> refuse;
  bool help = false;
};

std::string help_text();

// argv without the program name. Errors name the option: "--port: bad value: {text}",
// "unknown option: {text}", "{option}: value missing".
Result<Options> parse_options(const std::vector<std::string>& args);

// The state folder when none is given: $XDG_STATE_HOME/tarvellon-phone-sim, else
// ~/.local/state/tarvellon-phone-sim, else ./phone-sim-state.
std::string default_state_dir();

}  // namespace tarvellon::phonesim
