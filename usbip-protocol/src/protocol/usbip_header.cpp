/*
 * Converts the 48-byte USB/IP command and reply header to and from big-endian bytes, and builds
 * the two replies the server writes. Encoding zeroes the buffer, writes the 20 common bytes, then
 * visits the body variant to fill the command-specific words; the command word itself comes from
 * the variant's index through command(). Each decoder reads the command word first, rejects any
 * code outside its own pair, then fills the common part with decode_common and the body from that
 * command's offsets. Commands and replies share offsets 20 to 39, so each word's meaning depends
 * on the body alternative.
 */
#include "protocol/usbip_header.hpp"

#include <algorithm>
#include <type_traits>

#include "protocol/byte_order.hpp"

namespace tarvellon::protocol {
namespace {

using bytes::be32;
using bytes::be32_signed;
using bytes::put_be32;

// Where each field starts in the 48-byte header (big-endian words). The common part comes first;
// the body's words follow it and mean what the command says.
constexpr std::size_t kCommandAt = 0;
constexpr std::size_t kSeqnumAt = 4;
constexpr std::size_t kDevidAt = 8;
constexpr std::size_t kDirectionAt = 12;
constexpr std::size_t kEpAt = 16;
// CMD_SUBMIT / RET_SUBMIT.
constexpr std::size_t kFlagsOrStatusAt = 20;  // transfer_flags (command), status (reply)
constexpr std::size_t kLengthAt = 24;         // buffer length (command), actual length (reply)
constexpr std::size_t kStartFrameAt = 28;
constexpr std::size_t kPacketsAt = 32;
constexpr std::size_t kIntervalOrErrorsAt = 36;  // interval (command), error count (reply)
constexpr std::size_t kSetupAt = 40;
// CMD_UNLINK / RET_UNLINK: the seqnum to unlink, or the unlink's status.
constexpr std::size_t kUnlinkWordAt = 20;
// The 8-byte setup packet ends exactly at byte 48, so these offsets cannot reach past the header
// without breaking the build.
static_assert(kSetupAt + 8 == USBIP_HEADER_SIZE);

// Reads the 20 common bytes; the body is filled by the caller.
UsbipHeader decode_common(const std::uint8_t* p) {
  // The command word at offset 0 is not stored here: the caller chooses the body alternative, and
  // command() derives the code from it.
  UsbipHeader h;
  h.seqnum = be32(p + kSeqnumAt);
  h.devid = be32(p + kDevidAt);
  h.direction = be32(p + kDirectionAt);
  h.ep = be32(p + kEpAt);
  return h;
}

}  // namespace

void write_usbip_header(const UsbipHeader& h, std::span<std::uint8_t, USBIP_HEADER_SIZE> out) {
  std::uint8_t* p = out.data();
  // Zeroing first matters because an unlink body writes only the word at 20 and RetSubmit leaves
  // the setup bytes alone; without it those bytes would keep whatever the reply buffer held
  // before.
  std::fill(p, p + USBIP_HEADER_SIZE, std::uint8_t{0});
  // command() is the body index plus one, e.g. a RetSubmit body (index 2) writes 3, which is
  // RET_SUBMIT.
  put_be32(p + kCommandAt, h.command());
  put_be32(p + kSeqnumAt, h.seqnum);
  put_be32(p + kDevidAt, h.devid);
  put_be32(p + kDirectionAt, h.direction);
  put_be32(p + kEpAt, h.ep);
  std::visit(
      [p](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, CmdSubmit>) {
          put_be32(p + kFlagsOrStatusAt, b.transfer_flags);
          put_be32(p + kLengthAt, b.transfer_buffer_length);
          put_be32(p + kStartFrameAt, b.start_frame);
          put_be32(p + kPacketsAt, b.number_of_packets);
          put_be32(p + kIntervalOrErrorsAt, b.interval);
          std::copy(b.setup.begin(), b.setup.end(), p + kSetupAt);
        } else if constexpr (std::is_same_v<B, RetSubmit>) {
          put_be32(p + kFlagsOrStatusAt, b.status);
          put_be32(p + kLengthAt, b.actual_length);
          put_be32(p + kStartFrameAt, b.start_frame);
          put_be32(p + kPacketsAt, b.number_of_packets);
          put_be32(p + kIntervalOrErrorsAt, b.error_count);
        } else if constexpr (std::is_same_v<B, CmdUnlink>) {
          put_be32(p + kUnlinkWordAt, b.unlink_seqnum);
        } else {
          // Only RetUnlink reaches here; like CmdUnlink it fills the single word at 20 and leaves
          // bytes 24 to 47 zero.
          put_be32(p + kUnlinkWordAt, b.status);
        }
      },
      h.body);
}

std::array<std::uint8_t, USBIP_HEADER_SIZE> encode_usbip_header(const UsbipHeader& header) {
  // No initialiser is needed because write_usbip_header sets all 48 bytes.
  std::array<std::uint8_t, USBIP_HEADER_SIZE> out;
  write_usbip_header(header, out);
  return out;
}

WireResult<UsbipHeader> decode_usbip_command(std::span<const std::uint8_t, USBIP_HEADER_SIZE> in) {
  const std::uint8_t* p = in.data();
  const std::uint32_t command = be32(p + kCommandAt);
  // An unlink is accepted with no direction check; of its body only the target seqnum at offset 20
  // is read.
  if (command == CMD_UNLINK) {
    UsbipHeader h = decode_common(p);
    h.body = CmdUnlink{be32(p + kUnlinkWordAt)};
    return h;
  }
  // Any other code fails, including the reply codes, e.g. command 3 gives InvalidValue{"command",
  // 3}.
  if (command != CMD_SUBMIT) return WireError(InvalidValue{"command", command});
  UsbipHeader h = decode_common(p);
  // Only submits are checked, e.g. direction 2 gives InvalidValue{"direction", 2}.
  if (h.direction != USBIP_DIR_OUT && h.direction != USBIP_DIR_IN) {
    return WireError(InvalidValue{"direction", h.direction});
  }
  CmdSubmit s;
  s.transfer_flags = be32(p + kFlagsOrStatusAt);
  // Read as signed, so a wire value of 0xFFFFFFFF becomes -1 rather than a huge length.
  s.transfer_buffer_length = be32_signed(p + kLengthAt);
  s.start_frame = be32_signed(p + kStartFrameAt);
  s.number_of_packets = be32_signed(p + kPacketsAt);
  s.interval = be32_signed(p + kIntervalOrErrorsAt);
  // Copied byte for byte with no swapping, so the setup packet stays in USB byte order.
  std::copy(p + kSetupAt, p + kSetupAt + 8, s.setup.begin());
  h.body = s;
  return h;
}

WireResult<UsbipHeader> decode_usbip_reply(std::span<const std::uint8_t, USBIP_HEADER_SIZE> in) {
  const std::uint8_t* p = in.data();
  const std::uint32_t command = be32(p + kCommandAt);
  if (command == RET_UNLINK) {
    UsbipHeader h = decode_common(p);
    // A reply's direction is not checked, unlike a command's.
    h.body = RetUnlink{be32_signed(p + kUnlinkWordAt)};
    return h;
  }
  if (command != RET_SUBMIT) return WireError(InvalidValue{"command", command});
  UsbipHeader h = decode_common(p);
  RetSubmit r;
  r.status = be32_signed(p + kFlagsOrStatusAt);
  r.actual_length = be32_signed(p + kLengthAt);
  r.start_frame = be32_signed(p + kStartFrameAt);
  r.number_of_packets = be32_signed(p + kPacketsAt);
  r.error_count = be32_signed(p + kIntervalOrErrorsAt);
  h.body = r;
  return h;
}

std::size_t submit_out_length(std::uint32_t direction, const CmdSubmit& submit) {
  // A zero or negative length gives 0, so e.g. -5 never turns into a huge size_t; an IN submit has
  // no data after its header, whatever its length.
  if (direction != USBIP_DIR_OUT || submit.transfer_buffer_length <= 0) return 0;
  return static_cast<std::size_t>(submit.transfer_buffer_length);
}

bool submit_too_long(const CmdSubmit& submit) {
  // Only the upper bound is tested: 1048576 passes, 1048577 fails, and negative lengths pass and
  // are left to submit_out_length.
  return submit.transfer_buffer_length > MAX_SUBMIT_LENGTH;
}

UsbipHeader make_ret_submit(std::uint32_t seqnum, std::int32_t status, std::int32_t actual_length) {
  UsbipHeader h;
  h.seqnum = seqnum;
  // Fields in order status, actual_length, start_frame, number_of_packets, error_count; e.g.
  // status -22 with actual_length 64 is sent with actual_length 0.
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
