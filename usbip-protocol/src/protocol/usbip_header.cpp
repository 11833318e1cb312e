#include "protocol/usbip_header.hpp"

#include <algorithm>
#include <type_traits>

#include "protocol/byte_order.hpp"

namespace tarvellon::protocol {
namespace {

using bytes::be32;
using bytes::be32_signed;
using bytes::put_be32;

// Reads the 20 common bytes; the body is filled by the caller.
UsbipHeader decode_common(const std::uint8_t* p) {
  UsbipHeader h;
  h.seqnum = be32(p + 4);
  h.devid = be32(p + 8);
  h.direction = be32(p + 12);
  h.ep = be32(p + 16);
  return h;
}

}  // namespace

void write_usbip_header(const UsbipHeader& h, std::span<std::uint8_t, USBIP_HEADER_SIZE> out) {
  std::uint8_t* p = out.data();
  std::fill(p, p + USBIP_HEADER_SIZE, std::uint8_t{0});
  put_be32(p, h.command());
  put_be32(p + 4, h.seqnum);
  put_be32(p + 8, h.devid);
  put_be32(p + 12, h.direction);
  put_be32(p + 16, h.ep);
  std::visit(
      [p](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, CmdSubmit>) {
          put_be32(p + 20, b.transfer_flags);
          put_be32(p + 24, b.transfer_buffer_length);
          put_be32(p + 28, b.start_frame);
          put_be32(p + 32, b.number_of_packets);
          put_be32(p + 36, b.interval);
          std::copy(b.setup.begin(), b.setup.end(), p + 40);
        } else if constexpr (std::is_same_v<B, RetSubmit>) {
          put_be32(p + 20, b.status);
          put_be32(p + 24, b.actual_length);
          put_be32(p + 28, b.start_frame);
          put_be32(p + 32, b.number_of_packets);
          put_be32(p + 36, b.error_count);
        } else if constexpr (std::is_same_v<B, CmdUnlink>) {
          put_be32(p + 20, b.unlink_seqnum);
        } else {
          put_be32(p + 20, b.status);
        }
      },
      h.body);
}

std::array<std::uint8_t, USBIP_HEADER_SIZE> encode_usbip_header(const UsbipHeader& header) {
  std::array<std::uint8_t, USBIP_HEADER_SIZE> out;
  write_usbip_header(header, out);
  return out;
}

WireResult<UsbipHeader> decode_usbip_command(std::span<const std::uint8_t, USBIP_HEADER_SIZE> in) {
  const std::uint8_t* p = in.data();
  const std::uint32_t command = be32(p);
  if (command == CMD_UNLINK) {
    UsbipHeader h = decode_common(p);
    h.body = CmdUnlink{be32(p + 20)};
    return h;
  }
  if (command != CMD_SUBMIT) return WireError(InvalidValue{"command", command});
  UsbipHeader h = decode_common(p);
  if (h.direction != USBIP_DIR_OUT && h.direction != USBIP_DIR_IN) {
    return WireError(InvalidValue{"direction", h.direction});
  }
  CmdSubmit s;
  s.transfer_flags = be32(p + 20);
  s.transfer_buffer_length = be32_signed(p + 24);
  s.start_frame = be32_signed(p + 28);
  s.number_of_packets = be32_signed(p + 32);
  s.interval = be32_signed(p + 36);
  std::copy(p + 40, p + 48, s.setup.begin());
  h.body = s;
  return h;
}

WireResult<UsbipHeader> decode_usbip_reply(std::span<const std::uint8_t, USBIP_HEADER_SIZE> in) {
  const std::uint8_t* p = in.data();
  const std::uint32_t command = be32(p);
  if (command == RET_UNLINK) {
    UsbipHeader h = decode_common(p);
    h.body = RetUnlink{be32_signed(p + 20)};
    return h;
  }
  if (command != RET_SUBMIT) return WireError(InvalidValue{"command", command});
  UsbipHeader h = decode_common(p);
  RetSubmit r;
  r.status = be32_signed(p + 20);
  r.actual_length = be32_signed(p + 24);
  r.start_frame = be32_signed(p + 28);
  r.number_of_packets = be32_signed(p + 32);
  r.error_count = be32_signed(p + 36);
  h.body = r;
  return h;
}

std::size_t submit_out_length(std::uint32_t direction, const CmdSubmit& submit) {
  if (direction != USBIP_DIR_OUT || submit.transfer_buffer_length <= 0) return 0;
  return static_cast<std::size_t>(submit.transfer_buffer_length);
}

bool submit_too_long(const CmdSubmit& submit) {
  return submit.transfer_buffer_length > MAX_SUBMIT_LENGTH;
}

UsbipHeader make_ret_submit(std::uint32_t seqnum, std::int32_t status, std::int32_t actual_length) {
  UsbipHeader h;
  h.seqnum = seqnum;
  h.body = RetSubmit{status, status < 0 ? 0 : actual_length, 0, -1, 0};
  return h;
}

UsbipHeader make_ret_unlink(std::uint32_t seqnum) {
  UsbipHeader h;
  h.seqnum = seqnum;
  h.body = RetUnlink{0};
  return h;
}

}  // namespace tarvellon::protocol
