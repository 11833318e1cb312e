/*
 * Manages the per-port files in a state folder. open_state_dir picks and checks the folder,
 * StateLock serializes processes with flock on its lock file, and write_record stores a port's
 * JSON in one step. live_records reads every record back and deletes those whose owning process
 * has ended. Holding the lock across live_records, lowest_free_port and write_record keeps two
 * processes from taking the same port number.
 */
#include "usbip_tool/state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools_common/hex.hpp"

namespace tarvellon::usbip_tool {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) {
  return std::strerror(err);
}

// A process that has ended but is not reaped yet (a zombie) counts as ended.
bool process_alive(int pid) {
  // A pid of 0 or below would make kill() address a process group or every process, so such a pid
  // counts as ended.
  if (pid <= 0) return false;
  // EPERM means the process exists but may not be signalled by us, so it still counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter is searched for after the last ')' and a blank, because the command name in
  // parentheses may itself contain ')' or blanks. When /proc cannot be read, the line is empty and
  // the process counts as alive.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Pads to at least two digits: 7 gives "07" and 123 stays "123".
std::string two_digits(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", n);
  return buf;
}

std::string three_digits(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03u", n);
  return buf;
}

}  // namespace

Result<std::string> open_state_dir() {
  std::string dir;
  bool shared_tmp = false;
  if (const char* s = std::getenv("TARVELLON_USBIP_STATE"); s != nullptr && *s != '\0') {
    dir = s;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
    dir = std::string(x) + "/tarvellon-usbip";
  } else {
    dir = "/tmp/tarvellon-usbip-" + std::to_string(::getuid());
    shared_tmp = true;
  }
  std::error_code ec;
  // Missing parents are created with default modes, but the folder itself is made with mode 0700.
  // EEXIST is accepted because another process may create it at the same moment.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error(errno_text(errno)).context("state folder " + dir);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(errno_text(errno)).context("state folder " + dir);
  // A folder with a guessable name under /tmp must be our own.
  if (shared_tmp && st.st_uid != ::getuid()) {
    return Error("belongs to another user").context("state folder " + dir);
  }
  // The port number UINT32_MAX gives the longest possible socket path. Checking it once here means
  // no port's socket path can later exceed sun_path.
  if (socket_path(dir, 4294967295u).size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error("path too long for a control socket").context("state folder " + dir);
  }
  return dir;
}

std::string record_path(const std::string& dir, std::uint32_t port) {
  return dir + "/port-" + std::to_string(port) + ".json";
}
std::string socket_path(const std::string& dir, std::uint32_t port) {
  return dir + "/port-" + std::to_string(port) + ".sock";
}
std::string log_path(const std::string& dir, std::uint32_t port) {
  return dir + "/port-" + std::to_string(port) + ".log";
}

Result<StateLock> StateLock::acquire(const std::string& dir) {
  const std::string path = dir + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error(errno_text(errno)).context("lock " + path);
  // Blocks until the exclusive lock is free; interrupted waits are retried.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Error(errno_text(err)).context("lock " + path);
    }
  }
  return StateLock(fd);
}

StateLock::~StateLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// An flock lock belongs to the open file description that parent and child share. Closing this
// descriptor therefore keeps the lock, while LOCK_UN would release it for the parent too.
void StateLock::forget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status write_record(const std::string& dir, const PortRecord& r) {
  nlohmann::json j = {{"port", r.port},          {"pid", r.pid},
                      {"host", r.host},          {"tcp_port", r.tcp_port},
                      {"busid", r.busid},        {"speed", r.speed},
                      {"idVendor", r.id_vendor}, {"idProduct", r.id_product},
                      {"busnum", r.busnum},      {"devnum", r.devnum}};
  const std::string path = record_path(dir, r.port);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump() << '\n';
    if (!out) return Error("cannot write").context("record " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error(errno_text(errno)).context("record " + path);
  }
  return {};
}

void remove_port_files(const std::string& dir, std::uint32_t port) {
  ::unlink(record_path(dir, port).c_str());
  ::unlink(socket_path(dir, port).c_str());
}

std::vector<PortRecord> live_records(const std::string& dir) {
  std::vector<PortRecord> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("port-") || !name.ends_with(".json")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The parse runs without exceptions, so bad JSON is marked discarded and skipped.
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    PortRecord r;
    // at() and get() throw when a field is missing or has the wrong type; the catch below skips
    // that record.
    try {
      r.port = j.at("port").get<std::uint32_t>();
      r.pid = j.at("pid").get<int>();
      r.host = j.at("host").get<std::string>();
      r.tcp_port = j.at("tcp_port").get<std::uint16_t>();
      r.busid = j.at("busid").get<std::string>();
      r.speed = j.at("speed").get<std::uint32_t>();
      r.id_vendor = j.at("idVendor").get<std::uint16_t>();
      r.id_product = j.at("idProduct").get<std::uint16_t>();
      r.busnum = j.at("busnum").get<std::uint32_t>();
      r.devnum = j.at("devnum").get<std::uint32_t>();
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    // A file whose name disagrees with the port inside it is skipped, so the files
    // remove_port_files deletes always belong to the record.
    if (name != "port-" + std::to_string(r.port) + ".json") continue;
    if (!process_alive(r.pid)) {
      remove_port_files(dir, r.port);
      continue;
    }
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(),
            [](const PortRecord& a, const PortRecord& b) { return a.port < b.port; });
  return out;
}

std::uint32_t lowest_free_port(std::span<const PortRecord> records) {
  std::uint32_t port = 1;
  // Example: records using ports 1, 2 and 4 give 3.
  while (std::any_of(records.begin(), records.end(),
                     [port](const PortRecord& r) { return r.port == port; })) {
    ++port;
  }
  return port;
}

std::string speed_text(std::uint32_t speed) {
  switch (speed) {
    case 1:
      return "Low Speed(1.5Mbps)";
    case 2:
      return "Full Speed(12Mbps)";
    case 3:
      return "High Speed(480Mbps)";
    case 4:
      return "Wireless";
    case 5:
      return "Super Speed(5000Mbps)";
    case 6:
      return "Super Speed Plus(10000Mbps)";
    default:
      return "Unknown Speed";
  }
}

std::string format_port_listing(std::span<const PortRecord> records) {
  std::string out = "Imported USB devices\n====================\n";
  for (const PortRecord& r : records) {
    // Port 3 at speed 3 gives "Port 03: <Port in Use> at High Speed(480Mbps)".
    out += "Port " + two_digits(r.port) + ": <Port in Use> at " + speed_text(r.speed) + "\n";
    out += "       unknown vendor : unknown product (" + tools::hex4(r.id_vendor) + ":" +
           tools::hex4(r.id_product) + ")\n";
    out += "       " + r.busid + " -> usbip://" + r.host + ":" + std::to_string(r.tcp_port) + "/" +
           r.busid + "\n";
    out += "           -> remote bus/dev " + three_digits(r.busnum) + "/" + three_digits(r.devnum) +
           "\n";
  }
  return out;
}

}  // namespace tarvellon::usbip_tool
