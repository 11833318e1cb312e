// The 48-byte header of every USB/IP command and reply after the import: 20 common bytes
// (command, seqnum, devid, direction, ep) and 28 bytes that depend on the command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "protocol/wire_error.hpp"

namespace tarvellon::protocol {

inline constexpr std::uint32_t CMD_SUBMIT = 1;
inline constexpr std::uint32_t CMD_UNLINK = 2;
inline constexpr std::uint32_t RET_SUBMIT = 3;
inline constexpr std::uint32_t RET_UNLINK = 4;

inline constexpr std::uint32_t USBIP_DIR_OUT = 0;
inline constexpr std::uint32_t USBIP_DIR_IN = 1;

inline constexpr std::size_t USBIP_HEADER_SIZE = 48;

// Longest transfer a submit may ask for: 1 MiB. A game controller moves tens of bytes per
// transfer and control transfers cannot pass 65535, so only a broken or hostile driver comes
// near it; the bound keeps one submit from costing more than that much memory or link time.
inline constexpr std::int32_t MAX_SUBMIT_LENGTH = 1 << 20;

// RET_SUBMIT statuses are Linux errno values, negated, whatever the host.
inline constexpr std::int32_t STATUS_ENOMEM = -12;  // no room for another outstanding transfer
inline constexpr std::int32_t STATUS_EINVAL = -22;  // the submit itself cannot be carried

struct CmdSubmit {
  std::uint32_t transfer_flags = 0;
  std::int32_t transfer_buffer_length = 0;
  std::int32_t start_frame = 0;
  std::int32_t number_of_packets = 0;
  std::int32_t interval = 0;
  std::array<std::uint8_t, 8> setup{};  // the USB setup packet, in USB byte order
  friend bool operator==(const CmdSubmit&, const CmdSubmit&) = default;
};
struct CmdUnlink {
  std::uint32_t unlink_seqnum = 0;
  friend bool operator==(const CmdUnlink&, const CmdUnlink&) = default;
};
struct RetSubmit {
  std::int32_t status = 0;
  std::int32_t actual_length = 0;
  std::int32_t start_frame = 0;
  std::int32_t number_of_packets = 0;
  std::int32_t error_count = 0;
  friend bool operator==(const RetSubmit&, const RetSubmit&) = default;
};
struct RetUnlink {
  std::int32_t status = 0;
  friend bool operator==(const RetUnlink&, const RetUnlink&) = default;
};

struct UsbipHeader {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  // The alternative's position is the command code minus one.
  std::variant<CmdSubmit, CmdUnlink, RetSubmit, RetUnlink> body;

  [[nodiscard]] std::uint32_t command() const {
    return static_cast<std::uint32_t>(body.index()) + 1;
  }
  friend bool operator==(const UsbipHeader&, const UsbipHeader&) = default;
};

// All 48 bytes; padding is written as zeros. Never fails.
std::array<std::uint8_t, USBIP_HEADER_SIZE> encode_usbip_header(const UsbipHeader& header);
// The same, in place (for a reply buffer that carries data after the header). Never fails.
void write_usbip_header(const UsbipHeader& header, std::span<std::uint8_t, USBIP_HEADER_SIZE> out);

// Server side: a CMD_SUBMIT or CMD_UNLINK; InvalidValue on "command" for any other code, on
// "direction" for a submit whose direction is neither 0 nor 1.
WireResult<UsbipHeader> decode_usbip_command(
    std::span<const std::uint8_t, USBIP_HEADER_SIZE> bytes);
// Client side: a RET_SUBMIT or RET_UNLINK; InvalidValue on "command" for any other code.
WireResult<UsbipHeader> decode_usbip_reply(std::span<const std::uint8_t, USBIP_HEADER_SIZE> bytes);

// The OUT data bytes that follow a submit's header on the stream: transfer_buffer_length for an
// OUT submit with a positive length, else 0. Never fails.
std::size_t submit_out_length(std::uint32_t direction, const CmdSubmit& submit);

// Whether a submit asks for more than MAX_SUBMIT_LENGTH bytes (either direction). Never fails.
bool submit_too_long(const CmdSubmit& submit);

// The RET_SUBMIT this server writes: devid, direction and ep 0, start_frame 0, number_of_packets
// -1, error_count 0; a negative status always carries actual_length 0. Never fails.
UsbipHeader make_ret_submit(std::uint32_t seqnum, std::int32_t status, std::int32_t actual_length);
// The RET_UNLINK this server writes: the CMD_UNLINK's own seqnum, everything else 0. Never fails.
UsbipHeader make_ret_unlink(std::uint32_t seqnum);

}  // namespace tarvellon::protocol
