// Local gamepad vibration through evdev force feedback: one rumble effect per opened device,
// uploaded again whenever the levels change and played until replaced.
#include "platform/gamepad.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvellon::platform {
namespace {

constexpr const char* INPUT_DIR = "/dev/input";

std::string os_error(std::string what, int err) {
  return what + ": " + std::system_category().message(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::size_t LONG_BITS = sizeof(unsigned long) * CHAR_BIT;
constexpr std::size_t longs_for(std::size_t bits) {
  return bits / LONG_BITS + 1;
}

bool has_bit(const unsigned long* bits, unsigned bit) {
  return ((bits[bit / LONG_BITS] >> (bit % LONG_BITS)) & 1UL) != 0;
}

// Whether the device can rumble and has gamepad buttons.
bool is_vibrating_gamepad(int fd) {
  unsigned long types[longs_for(EV_MAX)] = {};
  unsigned long effects[longs_for(FF_MAX)] = {};
  unsigned long keys[longs_for(KEY_MAX)] = {};
  if (::ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0) return false;
  if (!has_bit(types, EV_FF) || !has_bit(types, EV_KEY)) return false;
  if (::ioctl(fd, EVIOCGBIT(EV_FF, sizeof effects), effects) < 0) return false;
  if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0) return false;
  return has_bit(effects, FF_RUMBLE) && has_bit(keys, BTN_GAMEPAD);
}

// The N of "eventN"; -1 for any other name.
long event_number(std::string_view name) {
  constexpr std::string_view prefix = "event";
  if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size()) return -1;
  long n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9' || n > 1'000'000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::uint16_t magnitude(double level) {
  const double clamped = std::clamp(level, 0.0, 1.0);
  return static_cast<std::uint16_t>(clamped * 65535.0 + 0.5);
}

class EvdevGamepad final : public Gamepad {
 public:
  EvdevGamepad(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Status set_vibration(const GamepadVibration& v) override {
    if (v.left_trigger > 0 || v.right_trigger > 0)
      return Error("los motores de gatillo no tienen equivalente en evdev (" + path_ + ")");
    const std::uint16_t strong = magnitude(v.left_motor);
    const std::uint16_t weak = magnitude(v.right_motor);
    if (strong == 0 && weak == 0) return effect_id_ < 0 ? Status() : play(0);

    ff_effect effect{};
    effect.type = FF_RUMBLE;
    effect.id = effect_id_;  // -1 uploads a new effect, else the existing one is updated
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    effect.replay.length = 0;  // no end of its own: it plays until the next setting
    if (::ioctl(fd_.get(), EVIOCSFF, &effect) < 0)
      return Error(os_error("EVIOCSFF en " + path_, errno));
    effect_id_ = effect.id;
    return play(1);
  }

 private:
  Status play(int value) {
    input_event event{};
    event.type = EV_FF;
    event.code = static_cast<std::uint16_t>(effect_id_);
    event.value = value;
    if (::write(fd_.get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event))
      return Error(os_error("escritura de efecto en " + path_, errno));
    return Status();
  }

  Fd fd_;  // closing it also removes the uploaded effect
  std::string path_;
  short effect_id_ = -1;
};

class EvdevSource final : public GamepadSource {
 public:
  Result<std::vector<std::string>> list() override {
    DIR* dir = ::opendir(INPUT_DIR);
    if (dir == nullptr) {
      // No input devices at all is an empty list, not a failure.
      if (errno == ENOENT) return std::vector<std::string>{};
      return Error(os_error(std::string("lista de ") + INPUT_DIR, errno));
    }
    std::vector<std::pair<long, std::string>> nodes;
    while (dirent* entry = ::readdir(dir)) {
      long n = event_number(entry->d_name);
      if (n >= 0) nodes.emplace_back(n, std::string(INPUT_DIR) + "/" + entry->d_name);
    }
    ::closedir(dir);
    std::sort(nodes.begin(), nodes.end());

    std::vector<std::string> gamepads;
    for (const auto& [n, path] : nodes) {
      // A device this user may not open cannot be made to vibrate either.
      Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() >= 0 && is_vibrating_gamepad(fd.get())) gamepads.push_back(path);
    }
    return gamepads;
  }

  Result<std::unique_ptr<Gamepad>> open(const std::string& name) override {
    int fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error(os_error("no se pudo abrir " + name, errno));
    std::unique_ptr<Gamepad> pad = std::make_unique<EvdevGamepad>(fd, name);
    return pad;
  }
};

}  // namespace

std::unique_ptr<GamepadSource> system_gamepads() {
  return std::make_unique<EvdevSource>();
}

}  // namespace tarvellon::platform
