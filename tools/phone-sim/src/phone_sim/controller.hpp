// The simulated GIP controller behind one offered device: it answers control requests from its
// descriptor set, takes GIP packets on its interrupt OUT endpoint, and produces the packets its
// interrupt IN endpoint delivers: the announce every 500 ms after SET_CONFIGURATION until the
// host's start command, then status packets and input reports at a fixed rate. Time is given by
// the caller, so the model does no I/O and never blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "phone_sim/descriptors.hpp"

namespace tarvellon::phonesim {

using Clock = std::chrono::steady_clock;

// Negative statuses as Linux reports them for a USB transfer.
inline constexpr std::int32_t STATUS_STALL = -32;       // -EPIPE
inline constexpr std::int32_t STATUS_NO_DEVICE = -19;   // -ENODEV
inline constexpr std::int32_t STATUS_NOT_CLAIMED = -1;  // -EPERM
inline constexpr std::int32_t STATUS_INVALID = -22;     // -EINVAL

inline constexpr std::chrono::milliseconds ANNOUNCE_INTERVAL{500};
inline constexpr std::chrono::milliseconds STATUS_INTERVAL{1000};
inline constexpr unsigned DEFAULT_RATE_HZ = 250;
// Packets the endpoint holds while no IN transfer is waiting; input reports replace each other.
inline constexpr std::size_t READY_MAX = 8;
inline constexpr std::size_t RUMBLE_KEPT = 16;

// GIP message types.
inline constexpr std::uint8_t GIP_ANNOUNCE = 0x02;
inline constexpr std::uint8_t GIP_STATUS = 0x03;
inline constexpr std::uint8_t GIP_SET_STATE = 0x05;
inline constexpr std::uint8_t GIP_RUMBLE = 0x09;
inline constexpr std::uint8_t GIP_INPUT = 0x20;
inline constexpr std::size_t INPUT_REPORT_LEN = 18;

struct Setup {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  static Setup from_bytes(const std::array<std::uint8_t, 8>& b);
};

struct ControlReply {
  std::int32_t status = 0;  // 0, or STATUS_STALL
  Bytes data;               // IN requests: at most wLength bytes
};

enum class PacketKind { announce, status, input };

struct InPacket {
  PacketKind kind = PacketKind::input;
  Bytes data;
  std::uint64_t n = 0;  // input reports: the report number, from 1
};

// The input report number `n` (from 1): a moving pattern that is a pure function of n. The
// triggers run a saw-tooth (left = n mod 1024, right = 1023 - left), the sticks turn in circles,
// one button at a time is held, 64 reports each.
Bytes input_report(std::uint64_t n);
// The GIP announce of a device with these ids.
Bytes announce_packet(std::uint8_t seq, std::uint16_t vendor_id, std::uint16_t product_id);
// A GIP status packet of a wired pad (no battery).
Bytes status_packet(std::uint8_t seq);

// String descriptors: 0 the language list, 1 manufacturer, 2 product, 3 serial number, 0xEE the
// Microsoft OS string descriptor (vendor code 0x90).
std::optional<Bytes> string_descriptor(std::uint8_t index);
// The extended compat ID descriptor ("XGIP10") answered to the vendor request 0x90, wIndex 4.
Bytes compat_id_descriptor();

class Controller {
 public:
  Controller(DescriptorSet descriptors, unsigned rate_hz);

  // One control request. Answers GET_DESCRIPTOR (device, configuration, string incl. 0xEE),
  // SET_CONFIGURATION (0 or the configuration's value), SET_INTERFACE of an existing alternate
  // setting and the vendor request 0x90 (wIndex 4); stalls everything else.
  ControlReply control(const Setup& setup, ByteView out_data, Clock::time_point now);
  // One packet on interrupt OUT: counted by GIP type; rumble packets kept; the start command
  // (05 .. .. .. 00) starts the pad.
  void out_packet(ByteView data, Clock::time_point now);
  // Moves every packet that is due at `now` into the ready queue.
  void advance(Clock::time_point now);
  // The oldest ready packet.
  std::optional<InPacket> take_ready();
  [[nodiscard]] bool has_ready() const { return !ready_.empty(); }
  // When advance() next has something to do; nothing while the pad is silent.
  [[nodiscard]] std::optional<Clock::time_point> next_due() const;

  [[nodiscard]] const DescriptorSet& descriptors() const { return set_; }
  // The interrupt IN endpoint that carries GIP (interface 0), and whether an address exists.
  [[nodiscard]] std::uint8_t gip_in_endpoint() const { return gip_in_; }
  [[nodiscard]] bool has_endpoint(std::uint8_t address) const;
  [[nodiscard]] bool configured() const { return configured_; }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] std::uint64_t reports_made() const { return next_report_ - 1; }
  [[nodiscard]] std::uint64_t reports_replaced() const { return reports_replaced_; }
  [[nodiscard]] const std::map<std::uint8_t, std::uint64_t>& out_by_type() const {
    return out_by_type_;
  }
  [[nodiscard]] const std::deque<Bytes>& recent_rumble() const { return rumble_; }

 private:
  void push_ready(InPacket packet);

  DescriptorSet set_;
  std::vector<EndpointInfo> endpoints_;
  std::uint8_t gip_in_ = 0x82;
  Clock::duration period_;
  bool configured_ = false;
  bool started_ = false;
  Clock::time_point announce_due_{};
  Clock::time_point status_due_{};
  Clock::time_point input_due_{};
  std::uint8_t system_seq_ = 0;
  std::uint64_t next_report_ = 1;
  std::uint64_t reports_replaced_ = 0;
  std::deque<InPacket> ready_;
  std::map<std::uint8_t, std::uint64_t> out_by_type_;
  std::deque<Bytes> rumble_;
};

}  // namespace tarvellon::phonesim
