/*
 * Implements the simulated pad. Free functions build the fixed GIP packets and descriptors, and
 * Controller answers control requests, records OUT packets and queues IN packets on a timetable.
 * SET_CONFIGURATION arms the announce timer, and advance() queues an announce every
 * ANNOUNCE_INTERVAL until out_packet() sees the start command. From then on it queues status
 * packets and input reports paced by period_. advance() fills the ready queue through
 * push_ready(), take_ready() drains it oldest first, and next_due() tells the caller when
 * advance() next has work.
 */
#include "phone_sim/controller.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "wire/le.hpp"

namespace tarvellon::phonesim {

namespace {

// Standard USB request codes, plus the vendor request code that the 0xEE string descriptor pairs
// with the compat ID request below.
constexpr std::uint8_t GET_DESCRIPTOR = 0x06;
constexpr std::uint8_t SET_CONFIGURATION = 0x09;
constexpr std::uint8_t SET_INTERFACE = 0x0B;
constexpr std::uint8_t VENDOR_REQUEST = 0x90;
constexpr std::uint8_t MS_OS_STRING_INDEX = 0xEE;

// Builds a USB string descriptor: the length byte, type 3, then each character as a little-endian
// UTF-16 unit with a zero high byte, so only ASCII comes out right. For example, "Controller"
// gives 10 characters and a length of 22.
Bytes utf16_string(std::string_view ascii) {
  Bytes out{static_cast<std::uint8_t>(2 + 2 * ascii.size()), 0x03};
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// Cuts a reply to the host's wLength; shorter data is returned whole, so a 9-byte request for the
// configuration gets only its header.
Bytes clip(Bytes data, std::uint16_t length) {
  if (data.size() > length) data.resize(length);
  return data;
}

// Maps -1..1 onto ±20000, rounded, so cos(0) gives 20000.
std::int16_t stick(double unit) {
  return static_cast<std::int16_t>(std::lround(unit * 20000.0));
}

}  // namespace

// Bytes 2..7 are little-endian pairs, so 00 01 in bytes 2..3 gives value 0x0100.
Setup Setup::from_bytes(const std::array<std::uint8_t, 8>& b) {
  return Setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | (b[3] << 8)),
               static_cast<std::uint16_t>(b[4] | (b[5] << 8)),
               static_cast<std::uint16_t>(b[6] | (b[7] << 8))};
}

// Byte 2 is n's low byte and wraps every 256 reports, and byte 3 is the payload length, 14. For n
// = 130, 130 / 64 = 2 selects bit 4 (0x0010), the left trigger is 130 and the right is 893. One
// circle takes 512 reports. The right stick turns twice as fast the other way, and its negative
// values keep their two's complement bits through the u16 cast.
Bytes input_report(std::uint64_t n) {
  Bytes r(INPUT_REPORT_LEN, 0);
  r[0] = GIP_INPUT;
  r[1] = 0x00;
  r[2] = static_cast<std::uint8_t>(n);
  r[3] = static_cast<std::uint8_t>(INPUT_REPORT_LEN - 4);
  // Buttons live in bits 2..15 of the u16 at 4.
  const auto button = static_cast<std::uint16_t>(1u << (2 + (n / 64) % 14));
  wire::put_u16(r, 4, button);
  const auto lt = static_cast<std::uint16_t>(n % 1024);
  wire::put_u16(r, 6, lt);
  wire::put_u16(r, 8, static_cast<std::uint16_t>(1023 - lt));
  const double angle = 2.0 * std::numbers::pi * static_cast<double>(n % 512) / 512.0;
  wire::put_u16(r, 10, static_cast<std::uint16_t>(stick(std::cos(angle))));
  wire::put_u16(r, 12, static_cast<std::uint16_t>(stick(std::sin(angle))));
  wire::put_u16(r, 14, static_cast<std::uint16_t>(stick(std::cos(-2.0 * angle))));
  wire::put_u16(r, 16, static_cast<std::uint16_t>(stick(std::sin(-2.0 * angle))));
  return r;
}

// A 4-byte header and 28 (0x1c) payload bytes, 32 in all, with the ids at 12 and 14 and eight u16
// versions filling 16..31.
Bytes announce_packet(std::uint8_t seq, std::uint16_t vendor_id, std::uint16_t product_id) {
  Bytes p{GIP_ANNOUNCE, 0x20, seq, 0x1c,
          // a locally administered MAC address, two reserved bytes
          0x7e, 0xed, 0x80, 0x11, 0x22, 0x33, 0x00, 0x00};
  p.resize(32, 0);
  wire::put_u16(p, 12, vendor_id);
  wire::put_u16(p, 14, product_id);
  // firmware 5.17.3202.0, hardware 4.1.1.0
  const std::uint16_t versions[] = {5, 17, 3202, 0, 4, 1, 1, 0};
  for (std::size_t i = 0; i < 8; ++i) wire::put_u16(p, 16 + 2 * i, versions[i]);
  return p;
}

Bytes status_packet(std::uint8_t seq) {
  return {GIP_STATUS, 0x20, seq, 0x04, 0x80, 0x00, 0x00, 0x00};
}

// An unknown index returns nothing, which control() answers with a stall.
std::optional<Bytes> string_descriptor(std::uint8_t index) {
  switch (index) {
    case 0:
      return Bytes{0x04, 0x03, 0x09, 0x04};
    case 1:
      return utf16_string("Microsoft");
    case 2:
      return utf16_string("Controller");
    case 3:
      return utf16_string("3039373130303237");
    case MS_OS_STRING_INDEX:
      return Bytes{0x12, 0x03, 0x4d, 0x00, 0x53, 0x00, 0x46, 0x00, 0x54,
                   0x00, 0x31, 0x00, 0x30, 0x00, 0x30, 0x00, 0x90, 0x00};
    default:
      return std::nullopt;
  }
}

// A 16-byte header (length, version, index 4, one section) and one 24-byte function section. The
// ID's last two bytes and the sub-compatible ID stay zero.
Bytes compat_id_descriptor() {
  Bytes d(40, 0);
  wire::put_u32(d, 0, 40);
  wire::put_u16(d, 4, 0x0100);
  wire::put_u16(d, 6, 4);
  d[8] = 1;   // one function section
  d[16] = 0;  // first interface
  d[17] = 0x01;
  const char id[] = "XGIP10";
  for (std::size_t i = 0; i < 6; ++i) d[18 + i] = static_cast<std::uint8_t>(id[i]);
  return d;
}

// The rate is clamped to 1..1000 Hz and divided in whole microseconds: 250 gives 4000 µs, 300
// gives 3333 µs, and 0 acts as 1 (one second). The first interrupt IN endpoint of interface 0,
// alternate 0 becomes gip_in_; without one, the 0x82 default stays.
Controller::Controller(DescriptorSet descriptors, unsigned rate_hz)
    : set_(std::move(descriptors)),
      endpoints_(set_.endpoints()),
      period_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::microseconds(1'000'000 / std::clamp(rate_hz, 1u, 1000u)))) {
  for (const auto& ep : endpoints_) {
    if (ep.interface == 0 && ep.alternate == 0 && (ep.address & 0x80) != 0 &&
        (ep.attributes & 3) == 3) {
      gip_in_ = ep.address;
      break;
    }
  }
}

// Matches the address in any interface or alternate setting.
bool Controller::has_endpoint(std::uint8_t address) const {
  return std::any_of(endpoints_.begin(), endpoints_.end(),
                     [address](const EndpointInfo& ep) { return ep.address == address; });
}

// No request handled here has an OUT data stage, so out_data is not read.
ControlReply Controller::control(const Setup& s, ByteView /*out_data*/, Clock::time_point now) {
  const ControlReply stall{STATUS_STALL, {}};
  if (s.request_type == 0x80 && s.request == GET_DESCRIPTOR) {
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const auto type = static_cast<std::uint8_t>(s.value >> 8);
    const auto index = static_cast<std::uint8_t>(s.value);
    if (type == 1 && index == 0) return {0, clip(set_.device, s.length)};
    if (type == 2 && index == 0) return {0, clip(set_.config, s.length)};
    if (type == 3) {
      auto str = string_descriptor(index);
      if (!str) return stall;
      return {0, clip(std::move(*str), s.length)};
    }
    return stall;  // the device qualifier among others: a full-speed device has none
  }
  if (s.request_type == 0x00 && s.request == SET_CONFIGURATION) {
    // Configuration 0 unconfigures the pad and drops every queued packet, so advance() stays idle.
    if (s.value == 0) {
      configured_ = false;
      started_ = false;
      ready_.clear();
      return {};
    }
    if (s.value != set_.configuration_value()) return stall;
    // A (re)configured pad starts over: it announces itself until the host starts it.
    configured_ = true;
    started_ = false;
    ready_.clear();
    announce_due_ = now;
    return {};
  }
  if (s.request_type == 0x01 && s.request == SET_INTERFACE) {
    // Values above 0xFF stall instead of being truncated into a number that might match.
    if (s.value > 0xFF || s.index > 0xFF ||
        !set_.has_alternate(static_cast<std::uint8_t>(s.index), static_cast<std::uint8_t>(s.value)))
      return stall;
    return {};
  }
  // Any wValue is accepted; only wIndex 4 selects the compat ID.
  if (s.request_type == 0xC0 && s.request == VENDOR_REQUEST && s.index == 4)
    return {0, clip(compat_id_descriptor(), s.length)};
  return stall;
}

void Controller::out_packet(ByteView data, Clock::time_point now) {
  if (data.empty()) return;
  // Every non-empty packet is counted, even one arriving before configuration or after the start.
  ++out_by_type_[data[0]];
  if (data[0] == GIP_RUMBLE) {
    rumble_.emplace_back(data.begin(), data.end());
    if (rumble_.size() > RUMBLE_KEPT) rumble_.pop_front();
  }
  // A start command is honoured only once per configuration; repeats after the start are counted
  // and ignored. Status is due at once and the first report one period later.
  if (data[0] == GIP_SET_STATE && data.size() >= 5 && data[4] == 0x00 && configured_ && !started_) {
    started_ = true;
    // The announce has been answered; what is still queued of it is stale.
    std::erase_if(ready_, [](const InPacket& p) { return p.kind == PacketKind::announce; });
    status_due_ = now;
    input_due_ = now + period_;
  }
}

void Controller::push_ready(InPacket packet) {
  // At most one input report waits in the queue. Replacing it in place keeps its position, and the
  // replacement is counted.
  if (packet.kind == PacketKind::input) {
    // The endpoint holds the newest state only.
    for (auto& p : ready_) {
      if (p.kind == PacketKind::input) {
        p = std::move(packet);
        ++reports_replaced_;
        return;
      }
    }
  }
  ready_.push_back(std::move(packet));
  // The ninth packet drops the oldest, whatever its kind.
  if (ready_.size() > READY_MAX) ready_.pop_front();
}

void Controller::advance(Clock::time_point now) {
  if (!configured_) return;
  if (!started_) {
    if (now >= announce_due_) {
      // Announce and status share system_seq_. Pre-increment makes the first one 1, and it wraps
      // from 255 to 0.
      push_ready({PacketKind::announce,
                  announce_packet(++system_seq_, set_.vendor_id(), set_.product_id()), 0});
      announce_due_ += ANNOUNCE_INTERVAL;
      // Called late at 1700 ms with the announce due at 0, the step gives 500, which is behind, so
      // the next one is due at 2200. Only one announce is queued per call.
      if (announce_due_ <= now) announce_due_ = now + ANNOUNCE_INTERVAL;
    }
    return;
  }
  if (now >= status_due_) {
    push_ready({PacketKind::status, status_packet(++system_seq_), 0});
    status_due_ += STATUS_INTERVAL;
    if (status_due_ <= now) status_due_ = now + STATUS_INTERVAL;
  }
  if (now >= input_due_) {
    const std::uint64_t n = next_report_++;
    push_ready({PacketKind::input, input_report(n), n});
    input_due_ += period_;
    // After a stall of the caller, keep the rate instead of catching up in a burst.
    if (input_due_ <= now) input_due_ = now + period_;
  }
}

std::optional<InPacket> Controller::take_ready() {
  if (ready_.empty()) return std::nullopt;
  InPacket p = std::move(ready_.front());
  ready_.pop_front();
  return p;
}

std::optional<Clock::time_point> Controller::next_due() const {
  if (!configured_) return std::nullopt;
  if (!started_) return announce_due_;
  // After the start the earlier of the two timers decides; input reports are usually the sooner.
  return std::min(status_due_, input_due_);
}

}  // namespace tarvellon::phonesim
