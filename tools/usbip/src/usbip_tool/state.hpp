// The hub ports of the stand-in driver: one record file and one control socket per attached port
// in a state folder, guarded by a lock file while a port is chosen.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarvellon::usbip_tool {

struct PortRecord {
  std::uint32_t port = 0;
  int pid = 0;  // the host process that owns the connection
  std::string host;
  std::uint16_t tcp_port = 0;
  std::string busid;
  std::uint32_t speed = 0;  // USB/IP speed code of the imported device
  std::uint16_t id_vendor = 0;
  std::uint16_t id_product = 0;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  friend bool operator==(const PortRecord&, const PortRecord&) = default;
};

// TARVELLON_USBIP_STATE, else $XDG_RUNTIME_DIR/tarvellon-usbip, else /tmp/tarvellon-usbip-<uid>;
// created (mode 0700) when missing. Fails when it cannot be made, when the /tmp fallback belongs
// to another user, or when it is too long for a control socket path.
Result<std::string> open_state_dir();

std::string record_path(const std::string& dir, std::uint32_t port);
std::string socket_path(const std::string& dir, std::uint32_t port);
std::string log_path(const std::string& dir, std::uint32_t port);

// Holds the folder's lock file (flock) while alive.
class StateLock {
 public:
  // Fails when the lock file cannot be opened or locked.
  static Result<StateLock> acquire(const std::string& dir);
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  ~StateLock();
  // In a forked child: closes the inherited descriptor without releasing the parent's lock.
  void forget();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Written whole (temporary file, then rename). Fails with the file system's error text.
Status write_record(const std::string& dir, const PortRecord& record);
// Removes the record file and the control socket of a port. Never fails.
void remove_port_files(const std::string& dir, std::uint32_t port);

// Every record whose host process is alive, by port; records of dead processes are removed.
// Unreadable records are skipped. Never fails.
std::vector<PortRecord> live_records(const std::string& dir);

// The lowest port number from 1 up that no record uses. Never fails.
std::uint32_t lowest_free_port(std::span<const PortRecord> records);

// "Low Speed(1.5Mbps)", "Full Speed(12Mbps)", ... for a USB/IP speed code. Never fails.
std::string speed_text(std::uint32_t speed);

// The output of `usbip port`: a title, then per record the line "Port NN: <Port in Use> at
// <speed>" and the lines that name the device and its usbip:// address. Never fails.
std::string format_port_listing(std::span<const PortRecord> records);

}  // namespace tarvellon::usbip_tool
