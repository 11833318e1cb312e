#include "platform/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/env.hpp"
#include "platform/paths.hpp"

namespace tarvellon::platform {

namespace {

std::optional<std::string> autostart_dir() {
  if (auto config = env_nonempty("XDG_CONFIG_HOME")) return *config + "/autostart";
  if (auto home = env_nonempty("HOME")) return *home + "/.config/autostart";
  return std::nullopt;
}

// The executable path as one quoted Exec argument. Inside quotes '"', '`', '$' and '\' take a
// backslash; '%' is doubled so it is not read as a field code; then the value itself escapes
// backslashes and line breaks, as every desktop-entry string does.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '\r') {
      value += "\\r";
    } else {
      value += c;
    }
  }
  return value;
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> autostart_entry_path() {
  auto dir = autostart_dir();
  if (!dir) return std::nullopt;
  return *dir + "/tarvellon.desktop";
}

std::string autostart_entry_text(const std::string& exe_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tarvellon\n"
         "Exec=" +
         exec_argument(exe_path) +
         " --tray\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void write_autostart_entry(const std::string& exe_path) {
  auto dir = autostart_dir();
  if (!dir || !make_dirs(*dir)) return;
  std::string path = *dir + "/tarvellon.desktop";
  // Written beside the entry and renamed over it, so a reader never sees half an entry.
  std::string temp = path + ".tmp";
  // A leftover (or planted) temporary name is removed, never written through: unlink takes a
  // link away without touching what it points to, and the new file must be one made here.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool written = write_all(fd, autostart_entry_text(exe_path));
  if (::close(fd) != 0) written = false;
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

void remove_autostart_entry() {
  if (auto path = autostart_entry_path()) ::unlink(path->c_str());
}

}  // namespace tarvellon::platform
