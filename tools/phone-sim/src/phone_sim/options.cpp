/*
 * Turns the argument list into Options. Each "--option value" pair is checked and stored in turn;
 * a repeated option overwrites the earlier value, except --device, which adds one controller per
 * use. After the loop, empty fields get defaults, some derived from other fields: the state
 * folder, the control socket inside it, the name from the server id, and one built-in controller.
 * help_text and default_state_dir supply the usage text and the folder fallback.
 */
#include "phone_sim/options.hpp"

#include <cstdlib>

#include "phone_sim/control_line.hpp"

namespace tarvellon::phonesim {

std::string help_text() {
  return R"(phone-sim: a simulated phone that offers game controllers over the session protocol.

usage: phone-sim [options]
       phone-sim ctl SOCKET COMMAND...

options:
  --port N            plain TCP port on 127.0.0.1 (default 7575); the Noise responder
                      (XX and XXpsk3) listens on N+1
  --server-id ID      identity announced to encrypted clients, 1 to 64 bytes (default phone-sim)
  --name TEXT         server name in the server record (default: the server id)
  --state DIR         state folder: static key, default control socket
                      (default $XDG_STATE_HOME/tarvellon-phone-sim)
  --ctl PATH          control socket (default DIR/ctl.sock)
  --device SPEC       offer a controller, repeatable: VID:PID[=FILE.hex] (hex ids; FILE holds the
                      device descriptor and the configuration set as two lines of hex bytes);
                      default: the built-in 045e:02ea set offered as 3285:0689
  --rate HZ           input reports per second after the start command, 1 to 1000 (default 250)
  --pairing-code NNNNNN  accept one pairing with this six-digit code
  --refuse STATUS     answer every encrypted connection with this status byte (1 to 255)
  --help              this text

control commands (one line each, answered by one line):
  vibrate [id=N] [mask=N] [levels=LT,RT,LM,RM] [on=MS] [off=MS] [repeat=N] [mode=N] [token=N]
  action TAG TEXT...
  drop | silent on|off | rekey
  offer VID:PID [file=PATH] [name=TEXT] [meta=TEXT] | withdraw TOKEN
  refuse STATUS|off | pair CODE|off
  stats [sends]
)";
}

std::string default_state_dir() {
  // Empty variables count as unset. The last fallback is a path relative to the working directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0')
    return std::string(xdg) + "/tarvellon-phone-sim";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home) + "/.local/state/tarvellon-phone-sim";
  return "phone-sim-state";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    // --help takes no value, and parsing goes on, so a later bad option still makes the call fail.
    if (opt == "--help" || opt == "-h") {
      o.help = true;
      continue;
    }
    // Apart from -h, a short option such as "-p" is rejected here.
    if (opt.rfind("--", 0) != 0) return Error("unknown option: " + opt);
    // Every other option takes the next argument as its value, even one starting with "--":
    // "--name --port" sets the name to "--port".
    if (i + 1 >= args.size()) return Error(opt + ": value missing");
    const std::string& val = args[++i];
    auto bad = [&] { return Error(opt + ": bad value: " + val); };
    if (opt == "--port") {
      // Capped at 65534, so that the Noise port, port + 1, still fits in 16 bits. Zero is
      // rejected.
      auto n = parse_number(val, 65534);
      if (!n || *n == 0) return bad();
      o.port = static_cast<std::uint16_t>(*n);
    } else if (opt == "--server-id") {
      // 1 to 64 bytes, counted as bytes, not characters.
      if (val.empty() || val.size() > 64) return bad();
      o.server_id = val;
    } else if (opt == "--name") {
      o.server_name = val;
    } else if (opt == "--state") {
      o.state_dir = val;
    } else if (opt == "--ctl") {
      o.ctl_path = val;
    } else if (opt == "--rate") {
      auto n = parse_number(val, 1000);
      if (!n || *n == 0) return bad();
      o.rate_hz = static_cast<unsigned>(*n);
    } else if (opt == "--pairing-code") {
      if (!is_pairing_code(val)) return bad();
      o.pairing_code = val;
    } else if (opt == "--refuse") {
      // 0 is rejected: it is the status that lets a handshake go on.
      auto n = parse_number(val, 255);
      if (!n || *n == 0) return bad();
      o.refuse = static_cast<std::uint8_t>(*n);
    } else if (opt == "--device") {
      // "045e:02ea" takes the built-in descriptor set. "045e:02ea=pad.hex" loads pad.hex, and a
      // load error is prefixed with the option name. With no '=', substr(0, npos) is the whole
      // value.
      const auto eq = val.find('=');
      auto ids = parse_vid_pid(val.substr(0, eq));
      if (!ids) return bad();
      DeviceSpec spec;
      spec.vendor_id = ids->first;
      spec.product_id = ids->second;
      if (eq == std::string::npos) {
        spec.descriptors = default_descriptor_set();
      } else {
        auto set = load_descriptor_file(val.substr(eq + 1));
        if (!set) return std::move(set).error().context(opt);
        spec.descriptors = std::move(*set);
      }
      o.devices.push_back(std::move(spec));
    } else {
      return Error("unknown option: " + opt);
    }
  }
  // Defaults are filled in after the loop, so a derived control socket follows the final --state
  // whatever the order, while an explicit --ctl wins.
  if (o.state_dir.empty()) o.state_dir = default_state_dir();
  if (o.ctl_path.empty()) o.ctl_path = o.state_dir + "/ctl.sock";
  if (o.server_name.empty()) o.server_name = o.server_id;
  // The default controller uses DeviceSpec's defaults: ids 3285:0689, meta "Microsoft", name
  // "Controller".
  if (o.devices.empty()) o.devices.push_back(DeviceSpec{default_descriptor_set()});
  return o;
}

}  // namespace tarvellon::phonesim
