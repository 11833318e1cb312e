// The driver-to-phone half of the transfer relay: every USB/IP submit of the driver becomes a
// transfer message to the phone, registered in the pending-transfer table before the table's
// lock is released, so that its completion can never be looked up first. Unlinks are answered
// at once; submits are never held back waiting for the phone.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "phone_link/server_link.hpp"
#include "runtime/relay_records.hpp"
#include "runtime/usbip_writer.hpp"

namespace tarvellon {

// The setup packet of SET_CONFIGURATION(1) to the device, which arms the announce slot.
inline constexpr std::array<std::uint8_t, 8> SET_CONFIGURATION_1 = {0x00, 0x09, 0x01, 0x00,
                                                                    0x00, 0x00, 0x00, 0x00};

// Relays the driver's commands until its connection ends (success: the driver let go). A submit
// longer than MAX_SUBMIT_LENGTH is answered with STATUS_EINVAL and one arriving while the table
// is full with STATUS_ENOMEM; neither reaches the phone. Errors:
// an InvalidValue text on "command" or "direction", "early eof" inside OUT data, the RET_UNLINK
// write's or the link send's error, "correlación: DuplicateSeqnum(n)".
asio::awaitable<Status> usbip_reader_task(std::shared_ptr<asio::ip::tcp::socket> conn,
                                          SharedUsbipWriter usbip_writer,
                                          SharedLinkWriter link_writer,
                                          SharedPendingTransfers pending, SharedAnnounceSlot slot,
                                          std::uint32_t token);

}  // namespace tarvellon
